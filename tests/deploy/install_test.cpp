// install.sh staged into a DESTDIR: what it places, with which modes, and that
// a second run keeps what the operator edited.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deploy/deploy_fixture.h"

namespace morvia::deploytest {
namespace {

// The mask 07777 keeps the setuid, setgid and sticky bits along with the permission bits, so a
// file that gained one of them compares unequal. A failed stat is reported against the path and
// leaves the zeroed struct, which yields 0.
unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs the script as root of nothing but the scratch tree: the directory goes in as DESTDIR, and
// args follow the script's name. Without args the script gets the built agent as its one argument.
CommandResult install(const fs::path& root, const std::vector<std::string>& args = {AgentBinary()}) {
  std::vector<std::string> argv{"bash", (DeployDir() / "install.sh").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return deploytest::Run(argv, {{"DESTDIR", root.string()}});
}

TEST(InstallScript, PlacesTheAgentWithSafeModes) {
  ScratchDir root;
  auto r = install(root.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path& R = root.Path();
  struct Want {
    const char* path;
    unsigned mode;
  };
  for (const Want& w :
       {Want{"usr/sbin/morvia-vozi", 0755}, Want{"etc/systemd/system/morvia-vozi.service", 0644},
        Want{"etc/morvia-vozi/morvia.conf", 0600}, Want{"etc/morvia-vozi/tagrule.yaml", 0644},
        Want{"var/lib/morvia-vozi", 0700}, Want{"etc/morvia-vozi", 0750}}) {
    // gtest prints these values in decimal, so an expected 0600 shows up as 384 in a failure
    // message.
    EXPECT_EQ(mode(R / w.path), w.mode) << w.path;
  }
  EXPECT_EQ(ReadFile(R / "usr/sbin/morvia-vozi"), ReadFile(AgentBinary()));
  EXPECT_EQ(ReadFile(R / "etc/morvia-vozi/morvia.conf"), ReadFile(DeployDir() / "conf/morvia.conf"));
  EXPECT_EQ(ReadFile(R / "etc/systemd/system/morvia-vozi.service"),
            ReadFile(DeployDir() / "systemd/morvia-vozi.service"));
  // Nothing of the stage is left behind.
  for (const auto& e : fs::directory_iterator(R / "usr/sbin")) EXPECT_EQ(e.path().filename(), "morvia-vozi");
}

TEST(InstallScript, SecondRunKeepsEditedFilesAndReplacesTheBinary) {
  ScratchDir root;
  const fs::path& R = root.Path();
  ASSERT_EQ(install(R).status, 0);
  const fs::path conf = R / "etc/morvia-vozi/morvia.conf";
  const fs::path rules = R / "etc/morvia-vozi/tagrule.yaml";
  // Each file gets content that the first run cannot have placed, so the checks below can tell a
  // kept file from one written again.
  WriteFile(conf, "accesskey=x-y-z\nmorvia.server.host=10.0.0.1\n");
  WriteFile(rules, "processRegEx: [\"java\"]\n");
  WriteFile(R / "usr/sbin/morvia-vozi", "old");

  auto r = install(R);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(conf), "accesskey=x-y-z\nmorvia.server.host=10.0.0.1\n");
  EXPECT_EQ(mode(conf), 0600u);
  EXPECT_EQ(ReadFile(rules), "processRegEx: [\"java\"]\n");
  EXPECT_EQ(ReadFile(R / "usr/sbin/morvia-vozi"), ReadFile(AgentBinary()));
  // The key is in the configuration during the second run, so its text in the output could only
  // come from the script echoing the file.
  EXPECT_EQ(r.output.find("x-y-z"), std::string::npos) << "access key printed";
}

TEST(InstallScript, RefusesAMissingBinary) {
  ScratchDir root;
  // The path lies in the fresh scratch directory and is never created. The script has to exit
  // non-zero and must not leave a file at the agent's place.
  auto r = install(root.Path(), {(root.Path() / "nothing").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(root.Path() / "usr/sbin/morvia-vozi"));
}

}  // namespace
}  // namespace morvia::deploytest
