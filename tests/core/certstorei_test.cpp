// The store record's dispatch and the basic kinds: key, null, list and table,
// the authentication switch, reference counting through the record, and the
// JWS check with a key store's SubjectPublicKeyInfo (signed by python3-jwt).
#include "core/certstorei.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/certstorekey.h"
#include "core/certstorelist.h"
#include "core/certstorenull.h"
#include "core/certstoretable.h"
#include "core/cryptasymmetric.h"
#include "core/interop.h"
#include "core/jwsalgorithm.h"
#include "core/x509.h"
#include "tests/support/python_tool.h"

namespace {

// A store kind whose answers a test sets: it stands for the kinds that can
// give a final no (the platform store) and records who was asked, in order.
struct ScriptedStore {
  // The record belongs to this object and not to the references counted below, so the object has
  // to outlive each list or table that holds it.
  CertStore *store = CertStore_Create();
  // Starts at 1 for the test's own hold. A list or table that takes the store raises it to 2, and
  // a return to 1 shows that the reference was given back.
  std::atomic<int> references{1};
  bool trusts = false;
  bool rejects = false;
  std::vector<int> *asked = nullptr;
  int id = 0;

  // Lambdas without captures are plain function pointers, so each one reaches its state through
  // the user pointer. That pointer is this object's address, which must therefore stay the same
  // for the record's lifetime.
  ScriptedStore() {
    CertStore_SetAddRef(store, this, [](CertStore *s, void *user) {
      static_cast<ScriptedStore *>(user)->references++;
      return s;
    });
    // Counts down and clears the caller's pointer but frees nothing, so a test can still read the
    // count after the last release.
    CertStore_SetRelease(store, this, [](CertStore **s, void *user) {
      static_cast<ScriptedStore *>(user)->references--;
      *s = nullptr;
    });
    CertStore_SetVerifyCertificate(store, this, [](CertStore *, void *user, X509 *, bool *rejected) {
      auto *self = static_cast<ScriptedStore *>(user);
      // Logged before the answer is given, so a member that refuses or rejects still shows up in
      // the order.
      if (self->asked != nullptr) self->asked->push_back(self->id);
      *rejected = self->rejects;
      return self->trusts;
    });
    CertStore_SetFindKey(store, this,
                         [](CertStore *, void *user, Dictionary *, CryptAsymmetric **key,
                            bool *rejected) {
                           auto *self = static_cast<ScriptedStore *>(user);
                           if (self->asked != nullptr) self->asked->push_back(self->id);
                           *rejected = self->rejects;
                           // A key is made only for a trusting store. It passes to the caller, who
                           // has to release it.
                           if (self->trusts) *key = CryptAsymmetric_Create();
                           return self->trusts;
                         });
  }
  // Frees the record directly: CertStore_Release would only run the callback above and lower the
  // count.
  ~ScriptedStore() { CertStore_Free(&store); }
};

bool AuthenticationOff() { return false; }

class CertStoreTest : public ::testing::Test {
protected:
  // The switch is global to the process, so it is put back after each test, also after one that an
  // ASSERT ended early. Otherwise later tests would run with authentication off.
  void TearDown() override { Interop_SetAuthenticateEnabledFunction(nullptr); }
};

// Returns a reference the caller must release. The record holds its kind by itself, which is why
// the kind's own reference can be dropped before returning.
CertStore *NullStore() {
  CertStoreNull *kind = CertStoreNull_Create();
  CertStore *store = CertStoreNull_GetCertStore(kind);
  CertStoreNull_Release(&kind);
  return store;
}

// A null text gives a store whose key was never set. With a text, the EXPECT reports a literal
// that does not decode, but the store is still returned. The caller releases it.
CertStore *KeyStore(const char *base64) {
  CertStoreKey *kind = CertStoreKey_Create();
  if (base64 != nullptr) {
    EXPECT_TRUE(CertStoreKey_SetKeyBase64(kind, base64));
  }
  CertStore *store = CertStoreKey_GetCertStore(kind);
  CertStoreKey_Release(&kind);
  return store;
}

// Makes the same call with the switch on and then off, so that the switch alone accounts for the
// different answer. The flag is set to true before the calls to show that they write it.
TEST_F(CertStoreTest, SwitchedOffEveryStoreTrustsAndFindsWithoutKey) {
  CertStore *store = NullStore();
  bool rejected = true;
  EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected));
  EXPECT_FALSE(rejected);
  Interop_SetAuthenticateEnabledFunction(&AuthenticationOff);
  rejected = true;
  EXPECT_TRUE(CertStore_VerifyCertificate(store, nullptr, &rejected));
  EXPECT_FALSE(rejected);
  CryptAsymmetric *key = CryptAsymmetric_Create();
  // FindKey sets the key pointer to null without releasing what it pointed to, so this second
  // pointer is needed to release the object afterwards.
  CryptAsymmetric *held = key;
  rejected = true;
  EXPECT_TRUE(CertStore_FindKey(store, nullptr, &key, &rejected));
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(rejected);
  CryptAsymmetric_Release(&held);
  const uint8_t input[] = "a.b";
  const uint8_t signature[] = {1, 2, 3};
  // The length 3 covers "a.b" without its terminating zero. Three bytes cannot be an RS256
  // signature, so the true result comes from the switch and not from a check.
  EXPECT_TRUE(Jws_VerifyWithKeyReference(nullptr, store, JWS_ALG_RS256, input, 3, signature, 3));
  // A list is never asked while the switch is off: the dispatch answers first.
  ScriptedStore member;
  // Had the member been asked, its final no would have made the answer below false.
  member.rejects = true;
  CertStoreList *list = CertStoreList_Create();
  CertStoreList_Add(list, member.store);
  CertStore *list_store = CertStoreList_GetCertStore(list);
  CertStoreList_Release(&list);
  EXPECT_TRUE(CertStore_VerifyCertificate(list_store, nullptr, &rejected));
  CertStore_Release(&list_store);
  CertStore_Release(&store);
}

// Both kinds answer no without making it final: rejected is cleared, which leaves room for another
// store in a list to say yes. Only the key store hands out raw bytes.
TEST_F(CertStoreTest, KeyAndNullStoresTrustNothing) {
  CertStore *stores[] = {NullStore(), KeyStore("AAEC")};
  for (CertStore *store : stores) {
    bool rejected = true;
    EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected));
    EXPECT_FALSE(rejected);
    CryptAsymmetric *key = nullptr;
    rejected = true;
    EXPECT_FALSE(CertStore_FindKey(store, nullptr, &key, &rejected));
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(rejected);
  }
  const uint8_t *data = nullptr;
  int32_t length = 0;
  EXPECT_FALSE(CertStore_GetKey(stores[0], &data, &length));
  // An ASSERT, because the next line reads through the pointer this call sets.
  ASSERT_TRUE(CertStore_GetKey(stores[1], &data, &length));
  // The key starts with a zero byte, so both strings are built from an explicit length; a C string
  // would end before the first byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), std::string("\0\1\2", 3));
  for (CertStore *&store : stores) CertStore_Release(&store);
}

// Each text replaces a key that was set successfully, and the same expected flag is checked twice:
// for the setter's result and for whether the store still yields a key. As an example, "////" is
// four groups of six one bits, 24 in all, which makes three 0xff bytes, while a single "a" holds
// too few bits for one byte.
TEST_F(CertStoreTest, KeyStoreBase64) {
  struct Case {
    const char *text;
    bool ok;
    std::string key;
  } cases[] = {
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8", false, ""},       // standard Base64 wants its padding
      {"aGV-bG8=", false, ""},      // URL alphabet
      {"", false, ""},
      {"a", false, ""},
      {"////", true, "\xff\xff\xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CertStoreKey *kind = CertStoreKey_Create();
    // A failed replacement leaves no key behind, not the old one.
    ASSERT_TRUE(CertStoreKey_SetKeyBase64(kind, "b2xk"));
    EXPECT_EQ(CertStoreKey_SetKeyBase64(kind, c.text), c.ok);
    CertStore *store = CertStoreKey_GetCertStore(kind);
    CertStoreKey_Release(&kind);
    const uint8_t *data = nullptr;
    int32_t length = 0;
    EXPECT_EQ(CertStore_GetKey(store, &data, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), c.key);
    }
    CertStore_Release(&store);
  }
}

// The list asks its members from the last added to the first and stops at the first yes or the
// first final no. A plain no moves on to the next member. In the fourth case b rejects, so a is
// not asked although it would trust, and the log holds only 2.
TEST_F(CertStoreTest, ListAsksNewestFirstAndStopsAtFinalNo) {
  struct Case {
    const char *name;
    bool a_trusts, a_rejects, b_trusts, b_rejects;
    bool result, rejected;
    std::vector<int> asked;
  } cases[] = {
      {"neither", false, false, false, false, false, false, {2, 1}},
      {"newest trusts", true, false, true, false, true, false, {2}},
      {"older trusts", true, false, false, false, true, false, {2, 1}},
      {"newest rejects before a trusting member", true, false, false, true, false, true, {2}},
      {"older rejects", false, true, false, false, false, true, {2, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    ScriptedStore a, b;
    // a is added first and b second, so a log of {2, 1} means newest first.
    a.id = 1, a.asked = &asked, a.trusts = c.a_trusts, a.rejects = c.a_rejects;
    b.id = 2, b.asked = &asked, b.trusts = c.b_trusts, b.rejects = c.b_rejects;
    CertStoreList *list = CertStoreList_Create();
    CertStoreList_Add(list, a.store);
    CertStoreList_Add(list, b.store);
    // One reference is the test's own and one is the list's.
    EXPECT_EQ(a.references, 2);
    CertStore *store = CertStoreList_GetCertStore(list);
    CertStoreList_Release(&list);
    // Starts as the opposite of the expected value, so a call that leaves the flag alone fails the
    // check.
    bool rejected = !c.rejected;
    EXPECT_EQ(CertStore_VerifyCertificate(store, nullptr, &rejected), c.result);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(asked, c.asked);
    // Emptied so that the key lookup is logged by itself; it has to follow the same order and
    // stopping rule as the certificate check.
    asked.clear();
    CryptAsymmetric *key = nullptr;
    EXPECT_EQ(CertStore_FindKey(store, nullptr, &key, &rejected), c.result);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(key != nullptr, c.result);
    EXPECT_EQ(asked, c.asked);
    if (key != nullptr) CryptAsymmetric_Release(&key);
    const uint8_t *data = nullptr;
    int32_t length = 0;
    // Raw key bytes are not passed on from members, whichever way they answer.
    EXPECT_FALSE(CertStore_GetKey(store, &data, &length));
    CertStore_Release(&store); // the last reference releases the members
    EXPECT_EQ(a.references, 1);
    EXPECT_EQ(b.references, 1);
  }
}

// The record is taken while the list is still empty, so the later Add and Clear calls also show
// that the record reads the live list and not a snapshot.
TEST_F(CertStoreTest, ListOfNullAndKeyStoresAndClear) {
  CertStoreList *list = CertStoreList_Create();
  CertStore *store = CertStoreList_GetCertStore(list);
  bool rejected = true;
  EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected)); // empty
  EXPECT_FALSE(rejected);
  CertStore *null_store = NullStore();
  CertStore *key_store = KeyStore("AAEC");
  CertStoreList_Add(list, null_store);
  CertStoreList_Add(list, key_store);
  // The list took references of its own, so the local ones can go before the members are used.
  CertStore_Release(&null_store);
  CertStore_Release(&key_store);
  EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected));
  CryptAsymmetric *key = nullptr;
  EXPECT_FALSE(CertStore_FindKey(store, nullptr, &key, &rejected));
  EXPECT_EQ(key, nullptr);
  ScriptedStore trusting;
  trusting.trusts = true;
  // The newest member is asked first, and its yes settles the answer before the key and null
  // stores are reached.
  CertStoreList_Add(list, trusting.store);
  EXPECT_TRUE(CertStore_VerifyCertificate(store, nullptr, &rejected));
  // Clearing gives back the members' references at once, while the list and its record stay usable
  // and answer as an empty list does.
  EXPECT_TRUE(CertStoreList_Clear(list));
  EXPECT_EQ(trusting.references, 1);
  EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected));
  CertStoreList_Release(&list);
  CertStore_Release(&store);
}

TEST_F(CertStoreTest, TableNamesReplaceableEntriesAndReferences) {
  CertStoreTable *table = CertStoreTable_Create();
  ScriptedStore first, second, third;
  EXPECT_EQ(CertStoreTable_Find(table, "app"), nullptr);
  EXPECT_TRUE(CertStoreTable_Add(table, "app", false, first.store));
  // The flag stored with the existing entry decides, not the one passed now: "app" was added as
  // fixed, so this call is refused although it passes true.
  EXPECT_FALSE(CertStoreTable_Add(table, "app", true, second.store));
  EXPECT_EQ(second.references, 1); // a refused store is not referenced
  EXPECT_EQ(CertStoreTable_Find(table, "App"), nullptr); // names differ by case
  CertStore *found = CertStoreTable_Find(table, "app");
  EXPECT_EQ(found, first.store);
  // The test's own reference, the table's and the one Find just returned.
  EXPECT_EQ(first.references, 3);
  CertStore_Release(&found);

  EXPECT_TRUE(CertStoreTable_Add(table, "jwks", true, first.store));
  CertStore *held = CertStoreTable_Find(table, "jwks");
  EXPECT_TRUE(CertStoreTable_Add(table, "jwks", false, second.store));
  EXPECT_EQ(held, first.store); // a found store outlives its replacement
  // Traced: 2 after found was released, 3 with the "jwks" entry, 4 with held, and back to 3 when
  // the replacement dropped the table's reference for "jwks".
  EXPECT_EQ(first.references, 3);
  CertStore_Release(&held);
  found = CertStoreTable_Find(table, "jwks");
  EXPECT_EQ(found, second.store);
  CertStore_Release(&found);
  EXPECT_FALSE(CertStoreTable_Add(table, "jwks", true, third.store)); // now fixed
  // Deleting the table releases what its entries hold, here first under "app" and second under
  // "jwks", and clears the pointer.
  CertStoreTable_Delete(&table);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(first.references, 1);
  EXPECT_EQ(second.references, 1);
  EXPECT_EQ(third.references, 1);
}

// Readers look up, use and release the entry while the main thread keeps replacing it. Find has to
// take its reference as one step with the lookup, or a replacement could release the store between
// the two.
TEST_F(CertStoreTest, TableSharedBetweenThreads) {
  CertStoreTable *table = CertStoreTable_Create();
  CertStore *stores[] = {NullStore(), KeyStore("AAEC")};
  // Added before the readers start, since they expect a store at every lookup.
  CertStoreTable_Add(table, "s", true, stores[0]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++)
    readers.emplace_back([&] {
      while (!stop) {
        CertStore *store = CertStoreTable_Find(table, "s");
        ASSERT_NE(store, nullptr);
        bool rejected = false;
        EXPECT_FALSE(CertStore_VerifyCertificate(store, nullptr, &rejected));
        CertStore_Release(&store);
      }
    });
  // Alternates the two stores. The first round puts the null store over itself, so replacing an
  // entry with the same store is covered too.
  for (int i = 0; i < 2000; i++) EXPECT_TRUE(CertStoreTable_Add(table, "s", true, stores[i % 2]));
  stop = true;
  // The readers use the table until they end, so they are joined before it is deleted.
  for (std::thread &t : readers) t.join();
  CertStoreTable_Delete(&table);
  for (CertStore *&store : stores) CertStore_Release(&store);
}

// An RSA key's SubjectPublicKeyInfo and an RS256 token signed with it.
const char kSignScript[] = R"(
import base64, sys, jwt
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization
kind = sys.argv[1]
key = rsa.generate_private_key(65537, 2048) if kind == "RS256" else ec.generate_private_key(ec.SECP256R1())
spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                     serialization.PublicFormat.SubjectPublicKeyInfo)
print(base64.b64encode(spki).decode())
print(jwt.encode({"sub": "x"}, key, algorithm=kind))
)";

// Decoded Base64url is never longer than its text, so the text's size is enough room, and the
// string is cut to the real length afterwards. An RS256 signature from a 2048-bit key is 342
// characters and shrinks to 256 bytes.
std::string Decode(const std::string &segment) {
  std::string out(segment.size(), '\0');
  int32_t length = 0;
  EXPECT_TRUE(Base64_DecodeUrl(segment.data(), static_cast<int32_t>(segment.size()), out.data(),
                               static_cast<int32_t>(out.size()), &length));
  out.resize(length);
  return out;
}

// Gives the store the key as DER, in the Base64 text that Python printed, and checks a token's
// signature against it. RSA and elliptic curve keys go through the same call, told apart by the
// algorithm id.
TEST_F(CertStoreTest, VerifyWithStoreKeyReadsSubjectPublicKeyInfo) {
  for (const char *kind : {"RS256", "ES256"}) {
    SCOPED_TRACE(kind);
    std::string output;
    ASSERT_TRUE(Python_Run(kSignScript, {kind}, "", &output));
    size_t newline = output.find('\n');
    std::string spki = output.substr(0, newline);
    // The script prints two lines, the key and then the token; this takes the text between the
    // first and second newline.
    std::string token = output.substr(newline + 1, output.find('\n', newline + 1) - newline - 1);
    // The last dot is the split point: the signed text is header and payload together, with the
    // dot between them.
    size_t dot = token.rfind('.');
    std::string input = token.substr(0, dot);
    std::string signature = Decode(token.substr(dot + 1));
    int32_t id = std::string(kind) == "RS256" ? JWS_ALG_RS256 : JWS_ALG_ES256;
    auto verify = [&](CertStore *store, const std::string &text) {
      return Jws_VerifyWithStoreKey(nullptr, store, id,
                                    reinterpret_cast<const uint8_t *>(text.data()),
                                    static_cast<int32_t>(text.size()),
                                    reinterpret_cast<const uint8_t *>(signature.data()),
                                    static_cast<int32_t>(signature.size()));
    };
    CertStore *store = KeyStore(spki.c_str());
    EXPECT_TRUE(verify(store, input));
    std::string changed = input;
    // Flips one bit near the end of the signed text. The signature covers the characters
    // themselves, so it must fail whether or not the text still decodes.
    changed[changed.size() - 2] ^= 1;
    EXPECT_FALSE(verify(store, changed));
    CertStore_Release(&store);
    // Stores without a usable key: none, an HMAC-like secret, the null store.
    CertStore *others[] = {KeyStore(nullptr), KeyStore("c2VjcmV0"), NullStore()};
    for (CertStore *&other : others) {
      EXPECT_FALSE(verify(other, input));
      CertStore_Release(&other);
    }
  }
}

} // namespace
