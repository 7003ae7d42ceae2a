// kelvora-cli watch refuses a secrets file that others can read before it looks
// anything up, naming the file, and never repeating what it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixtures.h"

namespace kelvora::test {
namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/kelvora-notify-cli-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Exit status of `kelvora-cli --config CONFIG watch`, its stderr in `err`.
int Watch(const std::string& config, const std::string& dir, std::string& err) {
  const std::string cmd = std::string(KELVORA_BIN_DIR) + "/kelvora-cli --config '" + config + "' --history '" + dir +
                          "/h.sqlite3' watch > '" + dir + "/out' 2> '" + dir + "/err'";
  const int status = std::system(cmd.c_str());
  err = ReadFile(dir + "/err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NotifyCli, WatchRefusesAnOpenSecretsFileAtOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string secrets = dir.path + "/notify.secrets";
  WriteFile(secrets, "smtp_password=hunter2\nwebhook_url=http://127.0.0.1:9/hook\n");
  ::chmod(secrets.c_str(), 0644);
  // An endpoint nobody listens on: a watch that went on would say so.
  WriteFile(dir.path + "/kelvora.ini", "[notify]\nsecrets=notify.secrets\n");
  std::string err;
  EXPECT_EQ(Watch(dir.path + "/kelvora.ini", dir.path, err), 2);
  EXPECT_NE(err.find(secrets + ": the secrets file can be read or written by others (mode 0644)"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(dir.path + "/out"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/h.sqlite3")) << "nothing recorded for a refused watch";
}

}  // namespace
}  // namespace kelvora::test
