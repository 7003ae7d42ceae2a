// The [notify] section: each key's check, its default, and the keys that need others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/settings.h"

namespace kelvora {
namespace {

TEST(NotifySettings, DefaultsWhenTheSectionIsAbsent) {
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("[http]\nretries=1\n", "/etc/k/kelvora.ini", s, error)) << error;
  EXPECT_FALSE(s.notify.desktop.has_value());
  EXPECT_EQ(s.notify.salesThreshold, 10);
  EXPECT_EQ(s.notify.failingAfter, 3);
  EXPECT_EQ(s.notify.robotKeyword, "监测");
  EXPECT_TRUE(s.notify.emailTo.empty());
  EXPECT_TRUE(s.notify.secrets.empty());
}

TEST(NotifySettings, GoodValuesAreRead) {
  Settings s;
  std::string error;
  ASSERT_TRUE(
      ParseSettingsText("[notify]\n"
                        "secrets=notify.secrets\n"
                        "desktop=1\n"
                        "email_to=a@shop.example, b.c@mail.example\n"
                        "email_from=kelvora@shop.example\n"
                        "smtp_url=smtps://mail.example:465\n"
                        "smtp_user=seller\n"
                        "command=/usr/local/bin/tell \"two words\"\n"
                        "sales_threshold=25\n"
                        "robot_keyword=店铺监测\n"
                        "failing_after=5\n",
                        "/etc/k/kelvora.ini", s, error))
      << error;
  EXPECT_EQ(s.notify.secrets, "/etc/k/notify.secrets");  // beside the settings file
  EXPECT_EQ(s.notify.desktop, true);
  EXPECT_EQ(s.notify.emailTo, (std::vector<std::string>{"a@shop.example", "b.c@mail.example"}));
  EXPECT_EQ(s.notify.emailFrom, "kelvora@shop.example");
  EXPECT_EQ(s.notify.smtpUrl, "smtps://mail.example:465");
  EXPECT_EQ(s.notify.smtpUser, "seller");
  EXPECT_EQ(s.notify.command, "/usr/local/bin/tell \"two words\"");
  EXPECT_EQ(s.notify.salesThreshold, 25);
  EXPECT_EQ(s.notify.robotKeyword, "店铺监测");
  EXPECT_EQ(s.notify.failingAfter, 5);
}

TEST(NotifySettings, SmtpUrlsOfBothForms) {
  for (const char* url : {"smtps://mail.example:465", "smtp://127.0.0.1:2525", "smtp://[::1]:25"}) {
    Settings s;
    std::string error;
    EXPECT_TRUE(ParseSettingsText(std::string("[notify]\nsmtp_url=") + url + "\n", "k.ini", s, error))
        << url << ": " << error;
    EXPECT_EQ(s.notify.smtpUrl, url);
  }
}

TEST(NotifySettings, BadValuesAreRefusedNamingTheKeyAndLine) {
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"desktop=yes", "[notify] desktop wants 0 or 1"},
      {"email_to=not-an-address", "[notify] email_to wants mail addresses"},
      {"email_to=a@b.example,,c@d.example", "[notify] email_to wants mail addresses"},
      {"email_from=a@b.example, c@d.example", "[notify] email_from wants one mail address"},
      {"email_from=<a@b.example>", "[notify] email_from wants one mail address"},
      {"smtp_url=http://mail.example:25", "[notify] smtp_url wants smtps://HOST:PORT"},
      {"smtp_url=smtp://mail.example", "[notify] smtp_url wants smtps://HOST:PORT"},
      {"smtp_url=smtps://mail.example:0", "[notify] smtp_url wants smtps://HOST:PORT"},
      {"smtp_url=smtps://mail.example:465/path", "[notify] smtp_url wants smtps://HOST:PORT"},
      {"smtp_url=smtps://user:pw@mail.example:465", "[notify] smtp_url wants smtps://HOST:PORT"},
      {"sales_threshold=0", "[notify] sales_threshold wants a whole number from 1"},
      {"sales_threshold=ten", "[notify] sales_threshold wants a whole number from 1"},
      {"failing_after=0", "[notify] failing_after wants a whole number from 1"},
      {"failing_after=1000000001", "[notify] failing_after wants a whole number from 1"},
      {"robot_keyword=", "[notify] robot_keyword wants a word"},
      {"smtp_password=x", "unknown key 'smtp_password' in [notify]"},  // it belongs in the secrets file
      {"dingtalk_url=https://oapi.dingtalk.com/robot/send", "unknown key 'dingtalk_url' in [notify]"},
      {"desktop= 1", "leading or trailing blank"},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(std::string("[notify]\n") + c.line + "\n", "k.ini", s, error)) << c.line;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " -> " << error;
    EXPECT_EQ(error.rfind("k.ini:2: ", 0), 0u) << c.line << " -> " << error;
  }
}

TEST(NotifySettings, MailNeedsItsSenderAndServer) {
  Settings s;
  std::string error;
  EXPECT_FALSE(
      ParseSettingsText("[notify]\nemail_to=a@b.example\nsmtp_url=smtps://m.example:465\n", "k.ini", s, error));
  EXPECT_NE(error.find("email_to needs email_from and smtp_url"), std::string::npos) << error;
  EXPECT_FALSE(ParseSettingsText("[notify]\nemail_to=a@b.example\nemail_from=k@b.example\n", "k.ini", s, error));
  EXPECT_NE(error.find("email_to needs email_from and smtp_url"), std::string::npos) << error;
  EXPECT_TRUE(ParseSettingsText(
      "[notify]\nemail_to=a@b.example\nemail_from=k@b.example\nsmtp_url=smtps://m.example:465\n", "k.ini", s, error))
      << error;
}

}  // namespace
}  // namespace kelvora
