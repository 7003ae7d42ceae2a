// Notices end to end against kelvora-sim: each channel's message arrives with a
// valid signature and the run's digest; a refused message is kept and sent once
// after the next run's; parts go in order and 3 s apart; mail only over TLS.
#include "watch/notices.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/codec.h"
#include "net/http.h"
#include "net/json.h"
#include "net/settings.h"
#include "support/client_state.h"
#include "support/fixtures.h"
#include "support/sim_process.h"
#include "watch/notice_digest.h"
#include "watch/notice_mail.h"
#include "watch/notice_post.h"

namespace kelvora::watch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSimSecret = "SECkelvora-sim-robot";  // kelvora-sim's default --robot-secret

// Price drops get ids 700000000000 + run * 1000 + i, so runs don't share ids (run 31, i 5 gives
// 700000031005). One fixed new item is appended. A priceChanges of 150 makes the digest long
// enough to split into parts.
WatchReport Report(int64_t run, int priceChanges = 1) {
  WatchReport r;
  r.run = run;
  r.started = "2026-12-13 15:00:00";
  r.query = "店铺：小米旗舰店";
  for (int i = 0; i < priceChanges; ++i) {
    Change c;
    c.kind = ChangeKind::PriceDown;
    c.id = std::to_string(700000000000 + run * 1000 + i);
    c.title = "宝贝" + std::to_string(i) + " 2026新款春装女装气质显瘦中长款连衣裙碎花雪纺裙子";
    c.link = "https://item.taobao.com/item.htm?id=" + c.id;
    c.field = "售价";
    c.oldText = "199.00";
    c.newText = "159.00";
    c.percent = -20.1;
    r.changes.push_back(c);
  }
  Change fresh;
  fresh.kind = ChangeKind::New;
  fresh.id = "600000000001";
  fresh.title = "新上架的宝贝";
  fresh.link = "https://item.taobao.com/item.htm?id=600000000001";
  r.changes.push_back(fresh);
  return r;
}

class NoticesSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator serves HTTPS and SMTP. Its robots' records are read back from it later.
    sim_ = std::make_unique<test::SimProcess>(std::vector<std::string>{"--tls", "--smtp", "--items", "5"});
    ASSERT_TRUE(sim_->running());
    base_ = sim_->baseUrl();
    secretsPath_ = sim_->tempDir() + "/notify.secrets";
    commandOut_ = sim_->tempDir() + "/command.out";
    writeSecrets(kSimSecret);
    // The command is dd writing its standard input to commandOut_, so the test can read exactly
    // what the command channel was given.
    load(
        "email_to=a@shop.example,b@shop.example\nemail_from=kelvora@shop.example\nsmtp_user=seller\n"
        "command=dd status=none of=" +
        commandOut_ + "\n");
    // The clock is fake and only sleep advances it. Spacing waits then cost no real time, and each
    // send's time can be compared exactly.
    options_.now = [this] { return fakeNow_; };
    options_.sleep = [this](Clock::duration d) { fakeNow_ += d; };
  }

  // The secrets file: every robot of the simulator, signed with `secret`.
  void writeSecrets(const std::string& secret, mode_t mode = 0600) {
    // Every channel's address and secret live here, so a test can change the signing secret or the
    // file mode alone.
    test::WriteFile(secretsPath_,
                    "smtp_password=kelvora-sim-mail\n"
                    "dingtalk_url=" +
                        base_ +
                        "/robot/dingtalk?access_token=tok\n"
                        "dingtalk_secret=" +
                        secret +
                        "\n"
                        "wecom_url=" +
                        base_ +
                        "/robot/wecom?key=k1\n"
                        "feishu_url=" +
                        base_ +
                        "/robot/feishu/hook1\n"
                        "feishu_secret=" +
                        secret +
                        "\n"
                        "webhook_url=" +
                        base_ + "/robot/webhook\n");
    ::chmod(secretsPath_.c_str(), mode);
  }

  // The simulator's settings (endpoints, its CA, its smtp_url) with [notify] `extra`.
  void load(const std::string& extra) {
    // Each call replaces notify_ with a fresh parse, so [notify] options from an earlier call
    // don't carry over.
    Settings s;
    std::string error;
    ASSERT_TRUE(
        ParseSettingsText(test::ReadFile(sim_->configPath()) + "[notify]\nsecrets=" + secretsPath_ + "\n" + extra,
                          sim_->configPath(), s, error))
        << error;
    ASSERT_TRUE(ApplySettings(s, error)) << error;
    notify_ = s.notify;
  }

  // What the simulator's robots and mail server took.
  JsonReader notices() {
    std::string url = base_ + "/sim/notices.json", cookie;
    JsonReader reader;
    EXPECT_TRUE(reader.load("n", HttpFetch(url, "", cookie)));
    return reader;
  }
  // Converts back to UTF-8, since JsonReader keeps GBK text.
  static std::string Text(const JsonReader& r, const std::string& path) { return GbkToUtf8(r.getText(path)); }

  // Declared first, so it is built before and destroyed after every other member, the simulator
  // included.
  test::ClientStateGuard guard_;
  std::unique_ptr<test::SimProcess> sim_;
  std::string base_, secretsPath_, commandOut_;
  NotifySettings notify_;
  NoticeOptions options_;
  Clock::time_point fakeNow_{};
  MemoryPendingNotices pending_;
};

// "channel#run" labels let one vector show both the order and the run of each send.
std::vector<std::string> Channels(const std::vector<NoticeSent>& sent) {
  std::vector<std::string> out;
  for (const NoticeSent& s : sent) out.push_back(s.channel + "#" + std::to_string(s.run));
  return out;
}

// One run must reach every channel once, in the order the sends are made, and leave nothing
// pending. Each channel's record must carry that run's digest in its own form, and the command's
// input must equal ChangeLines.
TEST_F(NoticesSim, EveryChannelGetsTheRunsDigestSigned) {
  const WatchReport report = Report(12);
  const NoticeOutcome out = SendNotices(report, notify_, pending_, options_);
  ASSERT_TRUE(out.error.empty()) << out.error;
  for (const NoticeFailure& f : out.failed) ADD_FAILURE() << f.channel << ": " << f.error;
  EXPECT_EQ(Channels(out.sent),
            (std::vector<std::string>{"email#12", "dingtalk#12", "wecom#12", "feishu#12", "webhook#12", "command#12"}));
  for (const char* channel : {"email", "dingtalk", "wecom", "feishu", "webhook", "command"})
    EXPECT_TRUE(pending_.pending(channel).empty()) << channel;

  const JsonReader n = notices();
  EXPECT_EQ(n.getLength("n.refused"), 0) << Text(n, "n.refused[0].message");
  ASSERT_EQ(n.getLength("n.dingtalk"), 1);
  EXPECT_EQ(Text(n, "n.dingtalk[0].title"), DigestTitle(report, "监测"));
  EXPECT_NE(Text(n, "n.dingtalk[0].text").find("(https://item.taobao.com/item.htm?id=600000000001)"),
            std::string::npos);
  ASSERT_EQ(n.getLength("n.wecom"), 1);
  EXPECT_NE(Text(n, "n.wecom[0].content").find("售价 199.00 → 159.00（-20.1%）"), std::string::npos)
      << Text(n, "n.wecom[0].content");
  ASSERT_EQ(n.getLength("n.feishu"), 1);
  EXPECT_EQ(Text(n, "n.feishu[0].title"), DigestTitle(report, "监测"));
  ASSERT_EQ(n.getLength("n.webhook"), 1);
  EXPECT_EQ(n.getText("n.webhook[0].run"), "12");
  EXPECT_EQ(Text(n, "n.webhook[0].query"), report.query);
  EXPECT_EQ(n.getLength("n.webhook[0].changes"), 2);
  EXPECT_EQ(n.getText("n.webhook[0].changes[0].kind"), "price_down");

  ASSERT_EQ(n.getLength("n.mail"), 1);
  EXPECT_EQ(n.getText("n.mail[0].tls"), "true");
  EXPECT_EQ(n.getText("n.mail[0].user"), "seller");
  EXPECT_EQ(n.getText("n.mail[0].from"), "kelvora@shop.example");
  EXPECT_EQ(n.getText("n.mail[0].to[1]"), "b@shop.example");
  const std::string data = Text(n, "n.mail[0].data");
  EXPECT_NE(data.find("Subject: " + EncodeHeaderText(DigestTitle(report, "监测")) + "\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);

  EXPECT_EQ(test::ReadFile(commandOut_), ChangeLines(report));
}

// A wrong secret makes the two signing robots refuse. Each keeps one message with one try, and
// neither the secret nor the token leaks into the error or the kept body. The next run, with the
// right secret, sends its own message first and then the kept one.
TEST_F(NoticesSim, RefusedSignatureIsKeptAndSentOnceAfterTheNextRun) {
  writeSecrets("SECwrong");
  const NoticeOutcome first = SendNotices(Report(12), notify_, pending_, options_);
  ASSERT_EQ(first.failed.size(), 2u);
  EXPECT_EQ(first.failed[0].channel, "dingtalk");
  EXPECT_EQ(first.failed[0].error, "errcode 310000: sign not match");
  EXPECT_EQ(first.failed[1].channel, "feishu");
  EXPECT_NE(first.failed[1].error.find("code 19021"), std::string::npos) << first.failed[1].error;
  for (const NoticeFailure& f : first.failed) {
    EXPECT_EQ(f.kept, 1u);
    EXPECT_EQ(f.error.find("SECwrong"), std::string::npos);
    EXPECT_EQ(f.error.find("tok"), std::string::npos);
  }
  ASSERT_EQ(pending_.pending("dingtalk").size(), 1u);
  EXPECT_EQ(pending_.pending("dingtalk")[0].run, 12);
  EXPECT_EQ(pending_.pending("dingtalk")[0].tries, 1);
  EXPECT_EQ(pending_.pending("dingtalk")[0].body.find("SECwrong"), std::string::npos);

  writeSecrets(kSimSecret);
  const NoticeOutcome second = SendNotices(Report(13), notify_, pending_, options_);
  EXPECT_TRUE(second.failed.empty());
  std::vector<std::string> robots;
  for (const std::string& s : Channels(second.sent))
    if (s.rfind("dingtalk", 0) == 0 || s.rfind("feishu", 0) == 0) robots.push_back(s);
  // This run's message, then the one kept from the run before.
  EXPECT_EQ(robots, (std::vector<std::string>{"dingtalk#13", "feishu#13", "dingtalk#12", "feishu#12"}));
  EXPECT_TRUE(pending_.pending("dingtalk").empty());
  EXPECT_TRUE(pending_.pending("feishu").empty());

  // A run without changes (an item merely unread is none) sends nothing new and nothing twice.
  WatchReport quiet = Report(14);
  // Only the first change is kept, turned into an unchecked one, so the run has nothing to notify.
  quiet.changes.resize(1);
  quiet.changes[0].kind = ChangeKind::Unchecked;
  EXPECT_TRUE(SendNotices(quiet, notify_, pending_, options_).sent.empty());

  const JsonReader n = notices();
  // Two refusals, one each from the two signing robots, and two records for every channel: runs 13
  // and 12.
  EXPECT_EQ(n.getLength("n.refused"), 2);
  ASSERT_EQ(n.getLength("n.dingtalk"), 2);
  EXPECT_NE(Text(n, "n.dingtalk[0].title").find("第13次运行"), std::string::npos);
  EXPECT_NE(Text(n, "n.dingtalk[1].title").find("第12次运行"), std::string::npos);
  ASSERT_EQ(n.getLength("n.feishu"), 2);
  EXPECT_EQ(n.getLength("n.wecom"), 2);
  EXPECT_EQ(n.getLength("n.webhook"), 2);
  EXPECT_EQ(n.getLength("n.mail"), 2);
}

// A secrets file that others can read stops the whole send before any channel is tried. The error
// names the file but not the password inside it.
TEST_F(NoticesSim, OpenSecretsFileStopsEverySend) {
  writeSecrets(kSimSecret, 0644);
  const NoticeOutcome out = SendNotices(Report(12), notify_, pending_, options_);
  EXPECT_NE(out.error.find(secretsPath_), std::string::npos) << out.error;
  EXPECT_EQ(out.error.find("kelvora-sim-mail"), std::string::npos) << out.error;
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(NoticeFailureLines(out), std::vector<std::string>{"notices: " + out.error});
  const JsonReader n = notices();
  EXPECT_EQ(n.getLength("n.dingtalk") + n.getLength("n.wecom") + n.getLength("n.mail"), 0);
}

// With 150 changes, sends on the same channel must be at least kNoticeSpacing apart, and every
// WeCom part must go out in order. The total fake wait stays under one spacing more than WeCom's
// part count, which holds only if the channels wait their turns together rather than one after
// another.
TEST_F(NoticesSim, LongDigestPartsGoInOrderAtLeastThreeSecondsApart) {
  load("robot_keyword=店铺监测\n");
  const WatchReport report = Report(31, 150);
  const NoticeOutcome out = SendNotices(report, notify_, pending_, options_);
  for (const NoticeFailure& f : out.failed) ADD_FAILURE() << f.channel << ": " << f.error;
  const size_t wecomParts = WeComBodies(report, "店铺监测").size();
  ASSERT_GT(wecomParts, 2u);
  std::map<std::string, Clock::time_point> last;
  size_t wecomSent = 0;
  for (const NoticeSent& s : out.sent) {
    if (last.count(s.channel)) {
      // s.at comes from options_.now, the fake clock.
      EXPECT_GE(s.at - last[s.channel], kNoticeSpacing) << s.channel;
    }
    last[s.channel] = s.at;
    wecomSent += s.channel == "wecom";
  }
  EXPECT_EQ(wecomSent, wecomParts);
  // The channels take turns: the whole send waits little more than the longest channel's parts.
  EXPECT_LT(fakeNow_ - Clock::time_point{}, kNoticeSpacing * (wecomParts + 1));

  const JsonReader n = notices();
  ASSERT_EQ(n.getLength("n.wecom"), static_cast<int>(wecomParts));
  size_t at = 0;
  std::string all;
  for (size_t i = 0; i < wecomParts; ++i) {
    const std::string content = Text(n, "n.wecom[" + std::to_string(i) + "].content");
    EXPECT_NE(content.find("(" + std::to_string(i + 1) + "/" + std::to_string(wecomParts) + ")"), std::string::npos);
    all += content;
  }
  for (int i = 0; i < 150; ++i) {
    // The ")" keeps one id from matching as the prefix of a longer one, and each search starts
    // from the last hit, so order is checked too.
    const size_t found = all.find("id=" + std::to_string(700000000000 + 31 * 1000 + i) + ")", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  EXPECT_EQ(n.getLength("n.refused"), 0) << Text(n, "n.refused[0].message");
  EXPECT_GT(n.getLength("n.feishu"), 1);
}

// The stop request is seen at the first spacing wait, so only WeCom's first part goes out. Its
// other parts are kept, not reported as failures.
TEST_F(NoticesSim, StopBetweenPartsKeepsTheRest) {
  load("");
  const WatchReport report = Report(33, 150);
  const size_t parts = WeComBodies(report, "监测").size();
  ASSERT_GT(parts, 2u);
  bool stop = false;
  options_.sleep = [&](Clock::duration d) {
    fakeNow_ += d;
    stop = true;  // Ctrl-C during the first wait
  };
  options_.stopRequested = [&] { return stop; };
  const NoticeOutcome out = SendNotices(report, notify_, pending_, options_);
  EXPECT_TRUE(out.failed.empty());
  size_t wecomSent = 0;
  for (const NoticeSent& s : out.sent) wecomSent += s.channel == "wecom";
  EXPECT_EQ(wecomSent, 1u);
  EXPECT_EQ(pending_.pending("wecom").size(), parts - 1);
  EXPECT_EQ(notices().getLength("n.wecom"), 1);
}

TEST_F(NoticesSim, FailedWebhookAndCommandAreKept) {
  // Only the webhook has an address, and it answers 404, so the only other channel is the command.
  test::WriteFile(secretsPath_, "webhook_url=" + base_ + "/robot/nowhere\n");
  ::chmod(secretsPath_.c_str(), 0600);
  struct Case {
    std::string command;
    std::string says;
  };
  const Case cases[] = {{"false", "it exited with 1"}, {"/nonexistent/notify-program", "cannot run"}};
  int64_t run = 40;
  for (const Case& c : cases) {
    load("command=" + c.command + "\n");
    // Runs 41 and 42 each add one kept webhook message and one kept command message. Earlier kept
    // messages are tried again and stay.
    const NoticeOutcome out = SendNotices(Report(++run), notify_, pending_, options_);
    ASSERT_EQ(out.failed.size(), 2u) << c.command;
    EXPECT_EQ(out.failed[0].channel, "webhook");
    EXPECT_EQ(out.failed[0].error, "HTTP 404");
    EXPECT_EQ(out.failed[1].channel, "command");
    EXPECT_NE(out.failed[1].error.find(c.says), std::string::npos) << out.failed[1].error;
  }
  // Run 50 adds a third kept webhook message, which the failure line counts.
  EXPECT_EQ(NoticeFailureLines(SendNotices(Report(50), notify_, pending_, options_))[0],
            "notices: webhook: HTTP 404; 3 messages kept for the next run");
  // Every run's messages wait, oldest first.
  ASSERT_EQ(pending_.pending("webhook").size(), 3u);
  EXPECT_EQ(pending_.pending("webhook")[0].run, 41);
  EXPECT_EQ(pending_.pending("command")[1].run, 42);
}

TEST_F(NoticesSim, RobotsRefusalsAreFailedSends) {
  const std::string big(5000, 'x');
  // The timestamp comes from the real wall clock, because the simulator checks how fresh it is;
  // the fake clock would be refused.
  const std::string signedDing = DingTalkSignedUrl(
      base_ + "/robot/dingtalk?access_token=t", kSimSecret,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string dingBody = "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"监测\",\"text\":\"监测 hi\"}}";
  struct Case {
    std::string url, body;
    RobotAnswer answer;
    std::string error;  // empty: taken
  };
  // One body is taken and every other case is refused. The keyword case lacks the word the first
  // body carries. The WeCom body is 5000 characters against its 4096 limit. The last address is
  // refused for its scheme alone.
  const Case cases[] = {
      {signedDing, dingBody, RobotAnswer::DingTalk, ""},
      {base_ + "/robot/dingtalk?access_token=t", dingBody, RobotAnswer::DingTalk, "errcode 310000: invalid timestamp"},
      {signedDing, "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"t\",\"text\":\"hi\"}}", RobotAnswer::DingTalk,
       "errcode 310000: keywords not in content"},
      {base_ + "/robot/wecom?key=k", "{\"msgtype\":\"markdown\",\"markdown\":{\"content\":\"" + big + "\"}}",
       RobotAnswer::WeCom, "errcode 40058: markdown.content exceed max length 4096"},
      {base_ + "/robot/wecom", "{\"msgtype\":\"markdown\",\"markdown\":{\"content\":\"hi\"}}", RobotAnswer::WeCom,
       "errcode 93000: invalid webhook url"},
      {base_ + "/robot/feishu/h", "{\"msg_type\":\"post\"}", RobotAnswer::Feishu,
       "code 19021: sign match fail or timestamp is not within one hour from current time"},
      // A 2xx answer without the robot's code is no proof the message was taken.
      {base_ + "/robot/webhook", "{}", RobotAnswer::DingTalk, "the answer has no errcode"},
      {base_ + "/robot/none", "{}", RobotAnswer::Http, "HTTP 404"},
      {"ftp://127.0.0.1/robot", "{}", RobotAnswer::Http, "not an http or https address"},
  };
  // PostJson is called directly, so no digest, secrets file or pending store is involved.
  for (const Case& c : cases) {
    const SendResult r = PostJson(c.url, c.body, c.answer);
    EXPECT_EQ(r.ok, c.error.empty()) << c.url;
    EXPECT_EQ(r.error, c.error) << c.url;
  }
}

// The same send is tried with only the system's certificate authorities, so the simulator's
// certificate is not trusted. It must fail before the simulator records any mail. The trusting
// limits are restored before the checks.
TEST_F(NoticesSim, MailIsNeverSentToAnUntrustedServer) {
  const WatchReport report = Report(12);
  const std::string message = MailMessage(report, "监测", "k@shop.example", {"a@shop.example"}, 1765609200);
  const HttpLimits trusting = CurrentHttpLimits();
  SetHttpLimits(test::QuickHttpLimits());  // the system's authorities only: not the simulator's
  const SendResult untrusted =
      SendMail({notify_.smtpUrl, "seller", "kelvora-sim-mail"}, "k@shop.example", {"a@shop.example"}, message);
  SetHttpLimits(trusting);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(notices().getLength("n.mail"), 0);
}

// A mail server that offers no STARTTLS: the digest must not go out in the clear.
TEST(NoticeMailTls, ServerWithoutStartTlsIsRefused) {
  // Bound to loopback with port 0, so a free port is assigned and then read back with getsockname.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> gotMail{false};
  // Announces AUTH but never STARTTLS. Any MAIL or AUTH command means something was sent without
  // encryption. Each recv is handled as one command line.
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    auto say = [fd](const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); };
    say("220 plain ESMTP\r\n");
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      const std::string line(buffer, static_cast<size_t>(n));
      if (line.rfind("EHLO", 0) == 0)
        say("250-plain\r\n250 AUTH PLAIN\r\n");
      else if (line.rfind("MAIL", 0) == 0 || line.rfind("AUTH", 0) == 0) {
        gotMail = true;
        say("250 ok\r\n");
      } else if (line.rfind("QUIT", 0) == 0)
        break;
      else
        say("250 ok\r\n");
    }
    ::close(fd);
  });
  const SendResult result = SendMail({"smtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "u", "p"},
                                     "k@shop.example", {"a@shop.example"}, "Subject: x\r\n\r\nbody\r\n");
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(gotMail) << "the password or the message went out in the clear";
}

}  // namespace
}  // namespace kelvora::watch
