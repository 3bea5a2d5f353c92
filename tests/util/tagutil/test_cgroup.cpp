/*
 * These tests follow the way from a cgroup path to a pod UID and container id at three levels.
 * Tables of literal text feed the line parser and the mountinfo parser, a fake proc tree feeds the
 * search by pid, and the last test makes real cgroups and looks them up by inode number. That last
 * one finds its mount with Cgroup2MountPoint and skips itself where no cgroup2 is mounted or
 * directories cannot be made.
 */
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/tagutil/line_logger.h"
#include "util/tagutil/cgroup.h"

using namespace morvia;
using namespace morvia::tagutil;
namespace fs = std::filesystem;

TEST(CgroupLine, Layouts) {
  // `pod` and `ctr` are compared only when `found` is true; rows that must not match leave them
  // empty.
  struct Case {
    const char* line;
    bool found;
    const char* pod;
    const char* ctr;
  };
  // In systemd slice names a dash separates the levels, so a UID's own dashes are written as "_"
  // and must be turned back: podaa11_bb22 gives aa11-bb22. The rows that must fail include near
  // misses, such as a docker scope outside any pod and a slice whose last piece is "notpod".
  const Case cases[] = {
      // systemd: the pod UID with "_" for "-", the id between runtime and ".scope".
      {"0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1a2b3c4d_5e6f_7a8b_9c0d_112233445566.slice/"
       "cri-containerd-0123456789abcdef.scope",
       true, "1a2b3c4d-5e6f-7a8b-9c0d-112233445566", "0123456789abcdef"},
      {"1:name=systemd:/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-podabc.slice/docker-ff00.scope",
       true, "abc", "ff00"},
      // cgroupfs, with and without a QoS level: UID and id as they are.
      {"0::/kubepods/burstable/pod1a2b3c4d-5e6f-7a8b-9c0d-112233445566/0123456789abcdef", true,
       "1a2b3c4d-5e6f-7a8b-9c0d-112233445566", "0123456789abcdef"},
      {"4:memory:/kubepods/pod1a2b-3c4d/fedcba9876", true, "1a2b-3c4d", "fedcba9876"},
      // cgroup v2 lines of the common runtimes and drivers, guaranteed pods without a QoS level.
      {"0::/kubepods.slice/kubepods-pod0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0.slice/"
       "cri-containerd-7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9.scope",
       true, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
       "7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod5c6d7e8f_9a0b_1c2d_3e4f_5a6b7c8d9e0f.slice/"
       "crio-b3c4d5e6f708.scope",
       true, "5c6d7e8f-9a0b-1c2d-3e4f-5a6b7c8d9e0f", "b3c4d5e6f708"},
      {"0::/kubepods/burstable/pod5c6d7e8f-9a0b-1c2d-3e4f-5a6b7c8d9e0f/crio-b3c4d5e6f708", true,
       "5c6d7e8f-9a0b-1c2d-3e4f-5a6b7c8d9e0f", "b3c4d5e6f708"},
      {"0::/kubepods/pod0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/7a1b2c3d4e5f", true,
       "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "7a1b2c3d4e5f"},
      {"0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-podaa11_bb22.slice/docker-dd44.scope", true,
       "aa11-bb22", "dd44"},
      {"0::/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
       "kubelet-kubepods-besteffort-podaa11_bb22.slice/cri-containerd-ee55.scope",
       true, "aa11-bb22", "ee55"},
      // A private cgroup namespace: paths relative to the reader's cgroup.
      {"0::/../../kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podaa11_bb22.slice/"
       "cri-containerd-ee55.scope",
       true, "aa11-bb22", "ee55"},
      {"0::/../../kubepods-besteffort.slice/kubepods-besteffort-podaa11_bb22.slice/crio-ee55.scope", true, "aa11-bb22",
       "ee55"},
      {"0::/../../kubepods-burstable-podaa11_bb22.slice/cri-containerd-ee55.scope", true, "aa11-bb22", "ee55"},
      {"0::/../../besteffort/podaa11-bb22/ee55", true, "aa11-bb22", "ee55"},
      {"0::/../cri-containerd-ee55.scope", false, "", ""},  // the reader's own pod: nothing to tell it by
      {"0::/../../system.slice/containerd.service", false, "", ""},
      {"0::/kubepods.slice/kubepods-burstable.slice", false, "", ""},
      {"0::/", false, "", ""},
      {"0::/user.slice/user-0.slice/session-1.scope", false, "", ""},
      {"0::/system.slice/docker-abcdef.scope", false, "", ""},
      {"0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-notpod.slice/a-bcdefghi.scope", false, "", ""},
      {"0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod12345.slice/cri-containerd-.scope", false, "",
       ""},  // container piece too short
      {"garbage", false, "", ""},
      {"0:a:b:/kubepods/pod1/c", false, "", ""},
  };
  for (const auto& c : cases) {
    // A new object for each row, so ids from an earlier match cannot make a later row pass.
    K8sUID ids;
    EXPECT_EQ(ParseCgroupLine(c.line, ids), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(ids.PodID, c.pod) << c.line;
      EXPECT_EQ(ids.ContainerID, c.ctr) << c.line;
    }
  }
}

// Finding no pod is a success with empty ids; only a process whose cgroup file cannot be read
// gives an error. Callers have to look at PodID as well as ok().
TEST(CgroupFile, SearchAndLimits) {
  char tmpl[] = "/tmp/mv_cgroup_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  // Lays out <root>/<pid>/cgroup, the place where ProcFs looks for it with this root.
  auto write = [&](int pid, const std::string& body) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "cgroup") << body;
  };
  const std::string good =
      "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podaaaa_bbbb.slice/cri-containerd-cafe01.scope";
  // The pod's line comes second, so the search has to go on past a line that does not match.
  write(1, "12:cpu:/other\n" + good + "\n");
  write(2, "0::/\n");
  write(3, std::string(70 * 1024, 'x') + "\n" + good + "\n");  // a line too long ends the reading
  procinfo::ProcFs fsys(root.string());
  morvia::testing::LineLogger log;
  auto a = SearchK8SUID(fsys, 1, log);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->PodID, "aaaa-bbbb");
  EXPECT_EQ(a->ContainerID, "cafe01");
  // The line that did not match is logged as well, under the id "SearchK8SUID".
  EXPECT_TRUE(log.Has("SearchK8SUID", "12:cpu:/other"));
  auto b = SearchK8SUID(fsys, 2, log);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->PodID, "");
  EXPECT_EQ(b->ContainerID, "");
  auto c = SearchK8SUID(fsys, 3, log);
  ASSERT_TRUE(c.ok());
  // The good line stands behind the 70 KiB one and is never reached, so the ids stay empty
  // although the file names a pod.
  EXPECT_EQ(c->PodID, "");
  // No directory was written for pid 4.
  EXPECT_FALSE(SearchK8SUID(fsys, 4, log).ok());
  fs::remove_all(root);
}

// In a mountinfo line the fourth field is the directory of the file system that is mounted and the
// fifth is the mount point; the file system type follows the " - " separator. An empty answer
// means no cgroup2 mount was found.
TEST(CgroupMount, FromMountinfo) {
  struct Case {
    const char* text;
    const char* point;
  };
  // The kernel writes a space in a path as \040, its octal code, so "/host/cgroup\040root" has to
  // come back with a real space. In that row the subtree mount is listed first and still loses to
  // the mount that shows "/". The last row mentions cgroup2 but has no separator, so it does not
  // count.
  const Case cases[] = {
      {"25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup"},
      // Hybrid: the v1 hierarchies beside the unified one.
      {"30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "31 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified"},
      // A mount of a subtree is taken only when no mount shows the root.
      {"40 1 0:22 /kubepods.slice /host/cg rw - cgroup2 cgroup2 rw\n"
       "41 1 0:22 / /host/cgroup\\040root rw - cgroup2 cgroup2 rw\n",
       "/host/cgroup root"},
      {"40 1 0:22 /kubepods.slice /host/cg rw - cgroup2 cgroup2 rw\n", "/host/cg"},
      {"22 1 0:5 / /proc rw - proc proc rw\n", ""},
      {"", ""},
      {"garbage without separator cgroup2\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Cgroup2MountPoint(c.text), c.point) << c.text;
}

// A real cgroup v2 directory found by its id, then removed (the container gone).
TEST(CgroupDirectoryById, PodAndContainerOfALiveAndAGoneCgroup) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  const std::string mount = Cgroup2MountPoint(text.str());
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 file system mounted";
  // The pid in the name keeps test runs going on at the same time out of each other's cgroups.
  const fs::path top = fs::path(mount) / ("mv-test-" + std::to_string(::getpid()));
  const fs::path leaf = top / "kubepods.slice" / "kubepods-besteffort.slice" /
                        "kubepods-besteffort-pod0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0.slice" /
                        "cri-containerd-7a1b2c3d4e5f.scope";
  std::error_code ec;
  // The error_code form does not throw, so a read-only mount or missing rights lead to the skip
  // below and not to a failure.
  fs::create_directories(leaf, ec);
  if (ec) GTEST_SKIP() << "cannot make cgroups under " << mount << ": " << ec.message();
  // On cgroup2 the inode number of a cgroup's directory serves as its id, so stat gives the value
  // to look up.
  struct stat st {};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);

  CgroupDirectory dir;
  auto path = dir.PathOf(st.st_ino);
  ASSERT_TRUE(path.ok()) << path.error().message;
  // The path is relative to the mount point but keeps its leading slash: for a mount at
  // /sys/fs/cgroup it starts with "/mv-test-".
  EXPECT_EQ(*path, leaf.string().substr(mount.size()));
  // This lookup also puts the ids into `dir`, which the last check relies on once the directory is
  // gone.
  K8sUID ids = dir.IdsOf(st.st_ino);
  EXPECT_EQ(ids.PodID, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(ids.ContainerID, "7a1b2c3d4e5f");
  // Not a pod's: found, but names nothing.
  struct stat topSt {};
  ASSERT_EQ(::stat(top.c_str(), &topSt), 0);
  // IdsOf returns plain ids and no Result, so a cgroup outside any pod and an unknown id both show
  // as an empty PodID.
  EXPECT_TRUE(dir.IdsOf(topSt.st_ino).PodID.empty());

  // A cgroup can be removed only by rmdir and only when it has no child groups; its control files
  // cannot be unlinked, which rules out remove_all. The loop therefore goes from the leaf upwards,
  // five directories in all, and stops at the mount point after removing `top`.
  for (fs::path p = leaf; p != top.parent_path(); p = p.parent_path()) ::rmdir(p.c_str());
  // A new object has seen no ids yet, so it has to search the file system, where the cgroup no
  // longer exists.
  CgroupDirectory fresh;
  EXPECT_FALSE(fresh.PathOf(st.st_ino).ok());
  EXPECT_TRUE(fresh.IdsOf(st.st_ino).PodID.empty());
  EXPECT_EQ(dir.IdsOf(st.st_ino).ContainerID, "7a1b2c3d4e5f");  // known ids outlive the directory
}
