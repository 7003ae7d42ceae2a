// The secrets file: read only when it is the reader's own and private, as ssh
// takes a key; no error ever repeats a value.
#include "watch/notify_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "watch/notices.h"

namespace kelvora::watch {
namespace {

// Each test gets a fresh directory under /tmp made by mkdtemp, and the directory and everything in
// it are removed afterwards with removal errors ignored, so a test can leave files behind without
// affecting the next one.
class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvora-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Every call writes the same path in the directory, so it replaces the previous file. The mode
  // is set by chmod after writing, so the umask at creation time does not decide the mode the
  // loader checks.
  std::string write(const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/notify.secrets";
    test::WriteFile(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(SecretsFile, PrivateFileIsRead) {
  // The expectations show what the loader does with this mix. It skips the comment line and the
  // blank line. It trims spaces around the key and the start of the value. It drops the CR of a
  // CRLF ending. It keeps the space inside "p@ss word".
  const std::string path = write(
      "# robots\n"
      "smtp_password = p@ss word\n"
      "dingtalk_url=https://oapi.dingtalk.com/robot/send?access_token=abc\r\n"
      "dingtalk_secret=SECabc\n"
      "\n"
      "wecom_url=https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k\n"
      "feishu_url=https://open.feishu.cn/open-apis/bot/v2/hook/h\n"
      "feishu_secret=fs\n"
      "webhook_url=http://127.0.0.1:9/hook\n",
      0600);
  NotifySecrets s;
  std::string error;
  ASSERT_TRUE(LoadNotifySecrets(path, s, error)) << error;
  EXPECT_EQ(s.smtpPassword, "p@ss word");
  EXPECT_EQ(s.dingtalkUrl, "https://oapi.dingtalk.com/robot/send?access_token=abc");
  EXPECT_EQ(s.dingtalkSecret, "SECabc");
  EXPECT_EQ(s.wecomUrl, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
  EXPECT_EQ(s.feishuUrl, "https://open.feishu.cn/open-apis/bot/v2/hook/h");
  EXPECT_EQ(s.feishuSecret, "fs");
  EXPECT_EQ(s.webhookUrl, "http://127.0.0.1:9/hook");
}

TEST_F(SecretsFile, OpenModesAreRefusedNamingThePath) {
  // Each mode gives the group or others read or write permission. Each must be refused with an
  // error that names the path and points to chmod 600, without the value.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660}) {
    const std::string path = write("smtp_password=hunter2\n", mode);
    NotifySecrets s;
    // Preset, so a loader that filled fields before refusing the file would fail the check below.
    s.smtpPassword = "before";
    std::string error;
    EXPECT_FALSE(LoadNotifySecrets(path, s, error)) << std::oct << mode;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(s.smtpPassword, "before");  // nothing taken from a refused file
  }
  // Owner-only modes are accepted, including read-only 0400 and 0700, whose execute bit alone does
  // not cause a refusal.
  for (mode_t mode : {0600, 0400, 0700}) {
    const std::string path = write("smtp_password=hunter2\n", mode);
    NotifySecrets s;
    std::string error;
    EXPECT_TRUE(LoadNotifySecrets(path, s, error)) << std::oct << mode << ": " << error;
  }
}

TEST_F(SecretsFile, BadLinesAreRefusedWithoutTheirText) {
  struct Case {
    const char* text;
    const char* says;
    const char* never;
  };
  // Each case gives the message expected after the path and a fragment that must never appear in
  // it. The ":2:" case counts the comment line. A misspelled key is quoted, but a key that
  // contains pasted value text is not. A URL with another scheme names only its key.
  const Case cases[] = {
      {"hunter2\n", ":1: expected KEY=VALUE", "hunter2"},
      {"# c\nsmtp_passwd=hunter2\n", ":2: unknown key 'smtp_passwd'", "hunter2"},
      {"SECret-value-pasted=1\n", ":1: unknown key", "SECret"},
      {"dingtalk_url=ftp://hunter2.example/\n", ":1: dingtalk_url must be an http:// or https:// address", "hunter2"},
      {"=hunter2\n", ":1: expected KEY=VALUE", "hunter2"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.text, 0600);
    NotifySecrets s;
    std::string error;
    EXPECT_FALSE(LoadNotifySecrets(path, s, error)) << c.text;
    EXPECT_NE(error.find(path + c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(c.never), std::string::npos) << error;
  }
}

// The same secrets struct and error string are reused across both calls, and each call must fail
// on its own terms.
TEST_F(SecretsFile, WhatIsNotARegularFileOrIsMissingIsRefused) {
  NotifySecrets s;
  std::string error;
  // The fixture directory exists but is a directory, which must be refused as not a regular file.
  EXPECT_FALSE(LoadNotifySecrets(dir_, s, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(LoadNotifySecrets(dir_ + "/none", s, error));
  EXPECT_NE(error.find(dir_ + "/none"), std::string::npos) << error;
}

// LoadSecretsOf reads the file named by settings.secrets. When smtp_user is set, it fails with
// this exact message if the file has no smtp_password, even when other keys such as webhook_url
// are present.
TEST_F(SecretsFile, MailWithAUserNeedsItsPassword) {
  NotifySettings settings;
  settings.emailTo = {"a@shop.example"};
  settings.emailFrom = "k@shop.example";
  settings.smtpUrl = "smtps://mail.example:465";
  settings.smtpUser = "seller";
  settings.secrets = write("webhook_url=http://127.0.0.1:9/hook\n", 0600);
  NotifySecrets secrets;
  std::string error;
  EXPECT_FALSE(LoadSecretsOf(settings, secrets, error));
  EXPECT_EQ(error, "[notify] smtp_user is set, but " + settings.secrets + " has no smtp_password");
  settings.secrets = write("smtp_password=pw\n", 0600);
  EXPECT_TRUE(LoadSecretsOf(settings, secrets, error)) << error;
  // The second file has no webhook_url, so email is the only channel. The third argument adds
  // desktop ahead of email only while settings.desktop stays true.
  EXPECT_EQ(NoticeChannels(settings, secrets, false), std::vector<std::string>{"email"});
  EXPECT_EQ(NoticeChannels(settings, secrets, true), (std::vector<std::string>{"desktop", "email"}));
  settings.desktop = false;
  EXPECT_EQ(NoticeChannels(settings, secrets, true), std::vector<std::string>{"email"});
}

}  // namespace
}  // namespace kelvora::watch
