// Publishes the sample installer's content set at build time:
//   sample_repo <output folder>
// writes <output>/tree (the files as installed, for comparing an install
// with diff -r) and <output>/www (what the run script serves: metafile.json
// and pieces/<content id>/<digest>.tarnopiece in the default piece format),
// both made by the tests' independent repository builder, and
// <output>/metafile.sha256: the metafile's SHA-256 in hexadecimal. The
// installer names that digest for the metafile, which an http server cannot
// vouch for otherwise.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

const char kContentId[] = "kvt-sample-1";

struct SampleFile {
  const char *name;
  std::string bytes;
};

// The menu entry's icon: the installer's cube on a rounded square.
const char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\" viewBox=\"0 0 48 48\">\n"
    "  <rect x=\"2\" y=\"2\" width=\"44\" height=\"44\" rx=\"10\" fill=\"#2563c9\"/>\n"
    "  <path d=\"M24 9 L38 16.5 V31.5 L24 39 L10 31.5 V16.5 Z\" fill=\"#ffffff\"/>\n"
    "  <path d=\"M24 9 L38 16.5 L24 24 L10 16.5 Z\" fill=\"#dbe8fb\"/>\n"
    "  <path d=\"M24 24 V39 L10 31.5 V16.5 Z\" fill=\"#b4cdf3\"/>\n"
    "</svg>\n";

// Small texts, an icon, files of several pieces and an empty one, in nested
// folders; the larger file gives the installer's bar some steps to show.
std::vector<SampleFile> SampleFiles() {
  return {
      {"bin/kvt-sample", "#!/bin/sh\necho \"The sample application ran.\"\n"},
      {"share/doc/README.txt", "Installed by the sample installer from its content repository.\n"},
      {"share/icons/kvt-sample.svg", kIcon},
      {"share/data/blob.bin", Repo_Bytes(3 * 4096 + 123, 7)},
      {"share/data/assets.bin", Repo_Bytes(24 * 4096 + 517, 11)},
      {"share/data/empty.dat", ""},
  };
}

std::string Sha256Hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return Hex_Encode(digest, length);
}

bool Fail(const std::string &what) {
  fprintf(stderr, "sample_repo: %s\n", what.c_str());
  return false;
}

bool Publish(const std::string &out) {
  std::error_code code;
  fs::remove_all(out, code);
  std::string tree = out + "/tree";
  for (const SampleFile &file : SampleFiles()) {
    std::string path = tree + "/" + file.name;
    fs::create_directories(fs::path(path).parent_path(), code);
    if (!WriteTextFile(path, file.bytes)) return Fail("cannot write " + path);
    // A fixed time, so that every build publishes the same metafile.
    SetModifiedSeconds(path, 1700000000);
  }
  fs::permissions(tree + "/bin/kvt-sample", fs::perms::owner_exec | fs::perms::group_exec |
                                                fs::perms::others_exec,
                  fs::perm_options::add, code);
  RepoOptions options;
  options.piece_size = 4096;
  options.pad_align = 4096;
  options.algorithm = "SHA256";
  options.id = kContentId;
  RepoContent content;
  if (!Repo_Build(tree, options, &content)) return Fail("cannot read " + tree);
  std::string www = out + "/www";
  std::string pieces = www + "/pieces/" + kContentId;
  fs::create_directories(pieces, code);
  if (code) return Fail("cannot make " + pieces);
  if (!WriteTextFile(www + "/metafile.json", content.metafile)) return Fail("cannot write the metafile");
  for (int32_t k = 0; k < content.PieceCount(); ++k) {
    std::string name = pieces + "/" + Hex_Encode(content.digests[static_cast<size_t>(k)]) + ".tarnopiece";
    if (!WriteTextFile(name, Repo_PieceObject(content, k))) return Fail("cannot write " + name);
  }
  std::string digest = Sha256Hex(content.metafile);
  if (digest.empty() || !WriteTextFile(out + "/metafile.sha256", digest))
    return Fail("cannot write the metafile digest");
  return WriteTextFile(out + "/stamp", kContentId);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sample_repo <output folder>\n");
    return 1;
  }
  return Publish(argv[1]) ? 0 : 1;
}
