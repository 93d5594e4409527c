#include "tests/support/exe_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

bool Tool_Available(const std::string &program) {
  const char *path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The tools' own chatter on standard error (key generation progress, the
// untrusted test certificate) goes to /dev/null.
bool Tool_Run(const std::vector<std::string> &argv, std::string *output) {
  if (output != nullptr) output->clear();
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = argv;
  std::vector<char *> pointers;
  for (std::string &a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    return false;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = read(out_pipe[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Mingw_Prefix(bool is64) { return is64 ? "x86_64-w64-mingw32-" : "i686-w64-mingw32-"; }

std::string Mingw_BuildProgram(const std::string &dir, const std::string &name, bool is64,
                               const std::string &rc) {
  std::string prefix = Mingw_Prefix(is64);
  std::string source = dir + "/" + name + ".c";
  std::string output = dir + "/" + name;
  if (!WriteBinaryFile(source, "int main(void) { return 0; }\n")) return "";
  std::vector<std::string> compile = {prefix + "gcc", "-s", "-o", output, source};
  if (!rc.empty()) {
    std::string script = dir + "/" + name + ".rc";
    std::string object = dir + "/" + name + ".res.o";
    if (!WriteBinaryFile(script, rc)) return "";
    if (!Tool_Run({prefix + "windres", script, "-O", "coff", "-o", object})) return "";
    compile.push_back(object);
  }
  return Tool_Run(compile) ? output : "";
}

bool Authenticode_Sign(const std::string &dir, const std::string &input,
                       const std::string &output, const std::string &digest) {
  std::string key = dir + "/signer.key";
  std::string cert = dir + "/signer.crt";
  if (access(cert.c_str(), R_OK) != 0 &&
      !Tool_Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", "/CN=Executable Test Signer"}))
    return false;
  unlink(output.c_str()); // the tool refuses to overwrite
  return Tool_Run({"osslsigncode", "sign", "-h", digest, "-certs", cert, "-key", key, "-in", input,
                   "-out", output});
}

std::string Authenticode_ToolDigest(const std::string &path) {
  std::string output;
  // verify fails on the untrusted certificate; its report is still complete.
  Tool_Run({"osslsigncode", "verify", "-in", path}, &output);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Calculated message digest", 0) != 0) continue;
    std::string hex = line.substr(line.find(':') + 1);
    hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return isspace(c) != 0; }),
              hex.end());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return tolower(c); });
    return hex;
  }
  return "";
}

bool Elf_AddSection(const std::string &objcopy, const std::string &input,
                    const std::string &output, const std::string &name,
                    const std::string &content) {
  std::string data = output + ".section" + name;
  if (!WriteBinaryFile(data, content)) return false;
  return Tool_Run({objcopy, "--add-section", name + "=" + data, input, output});
}

std::string Elf_MakeObject(const std::string &objcopy, const std::string &dir,
                           const std::string &name, const std::string &format) {
  std::string data = dir + "/" + name + ".bin";
  std::string output = dir + "/" + name;
  if (!WriteBinaryFile(data, "payload bytes\n")) return "";
  return Tool_Run({objcopy, "-I", "binary", "-O", format, data, output}) ? output : "";
}

std::string ReadBinaryFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool WriteBinaryFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
