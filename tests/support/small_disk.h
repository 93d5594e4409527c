// A disk that fills: a tmpfs of a few hundred kilobytes mounted on a folder
// for the length of a test, so that writes fail with ENOSPC as on a full
// disk. Mounting needs root's rights (the test run has them); where the
// mount is refused, mounted() is false and the test takes another way.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

class SmallDisk {
public:
  // folder is created when missing; it should lie inside the test's own tree
  // and the SmallDisk should go before that tree does.
  SmallDisk(const std::string &folder, unsigned kilobytes) : folder_(folder) {
    mkdir(folder.c_str(), 0755);
    std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    mounted_ = mount("kvt-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &folder() const { return folder_; }

private:
  std::string folder_;
  bool mounted_ = false;
};
