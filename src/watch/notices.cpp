/*
 * Turns one watch run into notices on every channel that is on, and sends them. SendNotices loads
 * the secrets and shows the desktop notice at once. For each other channel it builds this run's
 * messages with MessagesFor, stores them in `pending`, and queues them ahead of what earlier runs
 * left. A loop then sends one message per channel in each pass through Deliver, keeping
 * kNoticeSpacing between sends to one channel, and stops a channel at its first failure. Sent
 * messages are marked sent in `pending` and failed ones marked tried; NoticeFailureLines turns the
 * outcome into lines for the front ends.
 */
#include "watch/notices.h"

#include <algorithm>
#include <thread>

#include "watch/desktop_notice.h"
#include "watch/notice_digest.h"
#include "watch/notice_mail.h"
#include "watch/notice_post.h"

namespace kelvora::watch {

namespace {

// A run whose changes are all ones IsNoticed rejects adds no new messages, but older pending ones
// still go.
bool HasNotices(const WatchReport& report) {
  return std::any_of(report.changes.begin(), report.changes.end(), [](const Change& c) { return IsNoticed(c.kind); });
}

// The messages of one run for a channel that keeps them.
std::vector<std::string> MessagesFor(const std::string& channel, const WatchReport& report,
                                     const NotifySettings& settings, int64_t unixSeconds) {
  // Mail is a single message, while the robot channels may give several bodies, each sent as its
  // own message. Unknown names, "desktop" among them, give none.
  if (channel == "email")
    return {MailMessage(report, settings.robotKeyword, settings.emailFrom, settings.emailTo, unixSeconds)};
  if (channel == "dingtalk") return DingTalkBodies(report, settings.robotKeyword);
  if (channel == "wecom") return WeComBodies(report, settings.robotKeyword);
  if (channel == "feishu") return FeishuBodies(report, settings.robotKeyword);
  if (channel == "webhook") return {WebhookBody(report)};
  if (channel == "command") return {ChangeLines(report)};
  return {};
}

// Sends one kept message; the secrets join it only here, on its way out.
SendResult Deliver(const std::string& channel, const std::string& body, const NotifySettings& settings,
                   const NotifySecrets& secrets, int64_t unixMilliseconds) {
  // Secrets are looked up at each send, so they never enter `pending`.
  if (channel == "email")
    return SendMail({settings.smtpUrl, settings.smtpUser, secrets.smtpPassword}, settings.emailFrom, settings.emailTo,
                    body);
  if (channel == "dingtalk") {
    // With no secret the address goes out unsigned; with a secret, a fresh timestamp and sign join
    // it at each send.
    const std::string url = secrets.dingtalkSecret.empty()
                                ? secrets.dingtalkUrl
                                : DingTalkSignedUrl(secrets.dingtalkUrl, secrets.dingtalkSecret, unixMilliseconds);
    return PostJson(url, body, RobotAnswer::DingTalk);
  }
  if (channel == "wecom") return PostJson(secrets.wecomUrl, body, RobotAnswer::WeCom);
  if (channel == "feishu") {
    const std::string signedBody =
        secrets.feishuSecret.empty() ? body : FeishuSignedBody(body, secrets.feishuSecret, unixMilliseconds / 1000);
    return PostJson(secrets.feishuUrl, signedBody, RobotAnswer::Feishu);
  }
  if (channel == "webhook") return PostJson(secrets.webhookUrl, body, RobotAnswer::Http);
  // The command runs with RunNoticeCommand's default timeout.
  if (channel == "command") return RunNoticeCommand(settings.command, body);
  return {false, "no such channel"};
}

// One channel's sending state. items holds the messages in sending order, and next is the index of
// the one to send. stopped is set at the first failure. last is the time of the last send, empty
// until the first, and the spacing is measured from it.
struct Queue {
  std::string channel;
  std::vector<PendingNotice> items;
  size_t next = 0;
  bool stopped = false;
  std::optional<std::chrono::steady_clock::time_point> last;
  bool done() const { return stopped || next >= items.size(); }
};

}  // namespace

std::vector<std::string> NoticeChannels(const NotifySettings& settings, const NotifySecrets& secrets,
                                        bool desktopByDefault) {
  // The order here is the order in which the channels take their turn in each sending pass.
  std::vector<std::string> channels;
  // desktop follows its setting when one is given, and the program's default otherwise; email
  // needs recipients, a server and a sender together.
  if (settings.desktop.value_or(desktopByDefault)) channels.push_back("desktop");
  if (!settings.emailTo.empty() && !settings.smtpUrl.empty() && !settings.emailFrom.empty())
    channels.push_back("email");
  if (!secrets.dingtalkUrl.empty()) channels.push_back("dingtalk");
  if (!secrets.wecomUrl.empty()) channels.push_back("wecom");
  if (!secrets.feishuUrl.empty()) channels.push_back("feishu");
  if (!secrets.webhookUrl.empty()) channels.push_back("webhook");
  if (!settings.command.empty()) channels.push_back("command");
  return channels;
}

bool LoadSecretsOf(const NotifySettings& settings, NotifySecrets& secrets, std::string& error) {
  // `secrets` is reset first, so when no file is named, every secret is empty and every channel
  // that needs one is off.
  secrets = {};
  if (!settings.secrets.empty() && !LoadNotifySecrets(settings.secrets, secrets, error)) return false;
  // An SMTP user without its password is an error only when mail has recipients.
  if (!settings.smtpUser.empty() && secrets.smtpPassword.empty() && !settings.emailTo.empty()) {
    error = "[notify] smtp_user is set, but " +
            (settings.secrets.empty() ? std::string("no secrets file is named") : settings.secrets) +
            " has no smtp_password";
    return false;
  }
  return true;
}

NoticeOutcome SendNotices(const WatchReport& report, const NotifySettings& settings, PendingNotices& pending,
                          const NoticeOptions& options) {
  NoticeOutcome out;
  NotifySecrets secrets;
  if (!LoadSecretsOf(settings, secrets, out.error)) return out;
  // Each hook the options leave empty falls back to the real steady clock, sleep or system time.
  const auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  const auto sleep =
      options.sleep ? options.sleep : [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  const auto unixMs = options.unixMilliseconds ? options.unixMilliseconds : [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const bool noticed = HasNotices(report);

  std::vector<Queue> queues;
  for (const std::string& channel : NoticeChannels(settings, secrets, options.desktopByDefault)) {
    if (channel == "desktop") {
      // A notification is of the moment: without a session bus there is nobody to
      // show it to, and one that failed is not worth showing after the next run.
      if (!noticed) continue;
      DesktopNotifier own;
      DesktopNotifier* notifier = options.desktop ? options.desktop : &own;
      std::string error;
      // With no connection, such as no session bus, the desktop notice is dropped without counting
      // as a failure.
      if (!notifier->connect(error)) continue;
      if (notifier->notify(DesktopSummary(report), DesktopBody(report), error))
        out.sent.push_back({channel, report.run, now()});
      else
        out.failed.push_back({channel, error, 0});
      continue;
    }
    Queue q;
    q.channel = channel;
    std::vector<PendingNotice> unkept;
    if (noticed) {
      // pending.add giving 0 means the message could not be stored. It is still sent this run,
      // with id 0, which skips markTried and markSent.
      for (const std::string& body : MessagesFor(channel, report, settings, unixMs() / 1000))
        if (pending.add(channel, report.run, body) == 0) unkept.push_back({0, channel, report.run, body, 0});
    }
    // This run's messages first, then those earlier runs left.
    q.items = pending.pending(channel);
    // Of what is pending, this run's messages move to the front in their stored order, with older
    // ones after them in theirs; the messages that could not be stored then go before all of them.
    std::stable_partition(q.items.begin(), q.items.end(), [&](const PendingNotice& n) { return n.run == report.run; });
    q.items.insert(q.items.begin(), unkept.begin(), unkept.end());
    // A channel with nothing to send gets no queue.
    if (!q.items.empty()) queues.push_back(std::move(q));
  }

  // The stop hook is asked before each pass and again before each send.
  while (!(options.stopRequested && options.stopRequested())) {
    bool any = false;
    // How long until a channel that waits for its spacing may send; max: none waits.
    auto soonest = std::chrono::steady_clock::duration::max();
    for (Queue& q : queues) {
      if (q.done()) continue;
      any = true;
      // A queue's first message goes at once; each later one waits kNoticeSpacing from the last
      // send. For example, a send 1.2 s ago leaves 1.8 s, and soonest keeps the least of these
      // over all channels.
      if (q.last) {
        const auto waited = now() - *q.last;
        if (waited < kNoticeSpacing) {
          const auto left = kNoticeSpacing - waited;
          soonest = std::min(soonest, std::chrono::steady_clock::duration(left));
          continue;
        }
      }
      // The break leaves this pass, and the while condition then ends the sending.
      if (options.stopRequested && options.stopRequested()) break;
      const PendingNotice& n = q.items[q.next];
      const SendResult result = Deliver(q.channel, n.body, settings, secrets, unixMs());
      q.last = now();
      // The first failure stops this channel for the run. kept counts the failing message and
      // every one after it: 5 items failing at index 2 give 3.
      if (!result.ok) {
        if (n.id) pending.markTried(n.id);
        q.stopped = true;
        out.failed.push_back({q.channel, result.error, q.items.size() - q.next});
        continue;
      }
      if (n.id) pending.markSent(n.id);
      out.sent.push_back({q.channel, n.run, *q.last});
      ++q.next;
      // Something went: look again before waiting.
      soonest = std::chrono::steady_clock::duration::zero();
    }
    // No queue has anything left, so sending is done.
    if (!any) break;
    // Sleep only when every open queue is waiting; zero means something was just sent, so the pass
    // repeats at once.
    if (soonest != std::chrono::steady_clock::duration::max() && soonest > std::chrono::steady_clock::duration::zero())
      sleep(soonest);
  }
  return out;
}

// outcome.error comes first. A failure with 0 kept adds no note, 1 kept gives the singular, and
// more gives the count.
std::vector<std::string> NoticeFailureLines(const NoticeOutcome& outcome) {
  std::vector<std::string> lines;
  if (!outcome.error.empty()) lines.push_back("notices: " + outcome.error);
  for (const NoticeFailure& f : outcome.failed) {
    std::string line = "notices: " + f.channel + ": " + f.error;
    if (f.kept == 1) line += "; 1 message kept for the next run";
    if (f.kept > 1) line += "; " + std::to_string(f.kept) + " messages kept for the next run";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kelvora::watch
