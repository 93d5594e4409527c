// The appended signature through the executable module: ELF files and any
// other file that is not PE, Mach-O or XAR, signed by openssl cms.
#include "core/executable.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"

namespace {

// ELF files and any other file carry their signature appended.
TEST(ExecutableSignatureTest, AppendedSignaturesOfElfAndOtherFiles) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is missing";
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  TempTree tree_;
  std::string elf = Elf_MakeObject("objcopy", tree_.root(), "plain.elf", "elf64-x86-64");
  ASSERT_FALSE(elf.empty());
  std::string pki = tree_.MakeDir("pki");
  // The signer chains to root, while other is a second CA that issued nothing here. The tests can
  // therefore change the trusted root and leave the signed files as they are.
  ASSERT_TRUE(Pki_Generate(pki, {{.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                 {.name = "signer", .issuer = "root", .key = "p256", .ca = 0,
                                  .key_usage = "digital_signature", .eku = "1.3.6.1.5.5.7.3.3"},
                                 {.name = "other", .ca = 1}}));
  std::string text = tree_.Write("plain.txt", "just text");
  std::string signed_elf = tree_.Path("signed.elf"), signed_text = tree_.Path("signed.txt");
  ASSERT_TRUE(Pki_AppendSignature(pki, elf, signed_elf, "signer", {"root"}));
  ASSERT_TRUE(Pki_AppendSignature(pki, text, signed_text, "signer", {"root"}));
  // Each store trusts one root, so the same file must pass with the first and fail with the
  // second.
  TrustStore root, other;
  root.Trust(ReadBinaryFile(pki + "/root.der"));
  other.Trust(ReadBinaryFile(pki + "/other.der"));
  for (const std::string &path : {signed_elf, signed_text}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(Executable_HasSignature(path.c_str()));
    EXPECT_TRUE(Executable_VerifySignature(root.get(), path.c_str()));
    EXPECT_EQ(Executable_GetSignatureState(root.get(), path.c_str()), EXECUTABLE_SIGNATURE_VERIFIED);
    // An unknown root does not turn the state into NONE: the signature is still there, it just
    // cannot be verified. Callers can tell unsigned from untrusted by this.
    EXPECT_FALSE(Executable_VerifySignature(other.get(), path.c_str()));
    EXPECT_EQ(Executable_GetSignatureState(other.get(), path.c_str()),
              EXECUTABLE_SIGNATURE_NOT_VERIFIED);
    EXPECT_FALSE(Executable_VerifySignature(nullptr, path.c_str()));
  }
  // The bytes added at the end must not stop the ELF file from being recognised as a program.
  EXPECT_TRUE(Executable_IsExecutable(signed_elf.c_str()));
  // The files as they were before signing are the control: with the right root in the store they
  // still report no signature, so the results above come from the appended data.
  for (const std::string &path : {elf, text}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Executable_HasSignature(path.c_str()));
    EXPECT_FALSE(Executable_VerifySignature(root.get(), path.c_str()));
    EXPECT_EQ(Executable_GetSignatureState(root.get(), path.c_str()), EXECUTABLE_SIGNATURE_NONE);
  }
}

} // namespace
