/*
 * Runs /usr/bin/python3 in two ways: as a one-shot script through RunFilter, which gives back its
 * output and exit code, and as a long-lived server child that tells its port through a pipe.
 * Python_HasCryptography and Python_SignJws use the one-shot path and read their results from what
 * the script prints. Python_StartFileServer goes through PythonServer::Start, and the object then
 * owns the child until its destructor ends it. The embedded scripts and the C++ that parses their
 * output have to change together.
 */
#include "tests/support/python_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "tests/support/filter_process.h"

extern char **environ;

// Output is handed over even after a failed run, so a caller can see what the script printed
// before it went wrong. The script finds the arguments from sys.argv[1] on.
bool Python_Run(const std::string &script, const std::vector<std::string> &arguments,
                const std::string &input, std::string *output) {
  // A script that exits early must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
  args.insert(args.end(), arguments.begin(), arguments.end());
  FilterResult result = RunFilter(args, input);
  if (output != nullptr) *output = std::move(result.output);
  return result.started && result.exit_code == 0;
}

bool Python_HasCryptography() {
  std::string out;
  return Python_Run("import cryptography; print('ok')", {}, "", &out) && out == "ok\n";
}

PythonServer::~PythonServer() {
  if (pid_ > 0) {
    // The wait after the signal reaps the child, which would otherwise stay a zombie until the
    // test process ends.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// pid_ stays set when the child starts but tells no valid port, so the destructor still ends it
// and a second Start on the object returns false.
bool PythonServer::Start(const std::vector<std::string> &arguments) {
  int fds[2];
  if (pid_ > 0 || pipe(fds) != 0) return false;
  // With a pipe as standard output Python would hold the port line in its buffer while the read
  // below waits for it; -u turns that buffering off.
  std::vector<std::string> args = {"/usr/bin/python3", "-u"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  int result = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or the read below would never see end of file when
  // the child dies before printing a line.
  close(fds[1]);
  if (result != 0) {
    close(fds[0]);
    return false;
  }
  pid_ = pid;
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // atoi gives 0 for an empty or non-numeric line, which counts as a failed start.
  port_ = atoi(line.c_str());
  return port_ > 0;
}

bool Python_StartFileServer(PythonServer *server, const std::string &folder) {
  // Port 0 lets the system pick a free port, so servers running side by side don't collide; the
  // script prints the one it got.
  static const char kScript[] = R"(
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Handler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1])
server.serve_forever()
)";
  return server->Start({"-c", kScript, folder});
}

bool Python_SignJws(const std::string &payload, std::string *token, std::string *key) {
  static const char kScript[] = R"(
import base64, json, sys, warnings
warnings.simplefilter("ignore")
from jwcrypto import jwk, jws
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
key = rsa.generate_private_key(65537, 2048)
signer = jws.JWS(sys.stdin.read().encode())
signer.add_signature(jwk.JWK.from_pyca(key), alg="RS256", protected=json.dumps({"alg": "RS256"}))
spki = key.public_key().public_bytes(serialization.Encoding.DER,
    serialization.PublicFormat.SubjectPublicKeyInfo)
print(signer.serialize(compact=True))
print(base64.b64encode(spki).decode())
)";
  std::string out;
  if (!Python_Run(kScript, {}, payload, &out)) return false;
  // The script prints the token, then the key. Neither form contains a newline, so the first one
  // splits them.
  size_t end = out.find('\n');
  if (end == std::string::npos) return false;
  *token = out.substr(0, end);
  *key = out.substr(end + 1);
  while (!key->empty() && key->back() == '\n') key->pop_back();
  return !token->empty() && !key->empty();
}

// sign() puts alg into the header last, so it replaces an alg the caller's header already holds.
const char kPythonJwsPrelude[] = R"(
import base64, datetime, hashlib, json, os, sys, warnings
warnings.simplefilter("ignore")
from jwcrypto import jwk, jws
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import hashes, serialization

def b64(b): return base64.b64encode(b).decode()
def sign(key, alg, header, payload=None):
    body = payload if payload is not None else json.dumps({"iss": "vendor", "n": 1})
    signer = jws.JWS(body.encode())
    signer.add_signature(jwk.JWK.from_pyca(key), alg=alg, protected=json.dumps(dict(header, alg=alg)))
    return signer.serialize(compact=True)
now = datetime.datetime.utcnow()
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def cert(subject, issuer, key, signer, ca):
    return (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .sign(signer, hashes.SHA256()))
def der(c): return c.public_bytes(serialization.Encoding.DER)
)";
