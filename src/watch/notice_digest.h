#pragma once
// The digest of a watch run as each channel takes it: one message per run, the
// changes grouped by kind, each item linked, split in order where a channel
// limits a message's size. Every message names its run, so a message sent again
// after a failure reads as the repeat it is. Texts are UTF-8.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "watch/watch_change.h"

namespace kelvora::watch {

// What a notice tells: every change and the checks that failed or came back, not
// the items that merely could not be read this run.
bool IsNoticed(ChangeKind kind);
// The noticed changes of `report`, grouped by kind in the order of ChangeKind,
// each group in the report's order.
std::vector<Change> NoticedChanges(const WatchReport& report);

// "监测 · 第12次运行 · 5 项变化" with " (2/3)" for a part of several.
std::string DigestTitle(const WatchReport& report, const std::string& keyword, int part = 1, int parts = 1);

// The whole digest as plain text and as an HTML document (the e-mail's parts).
std::string DigestText(const WatchReport& report, const std::string& keyword);
std::string DigestHtml(const WatchReport& report, const std::string& keyword);

// Parts of `changes` in order, each rendered by `render(part, partNo, parts)` to at
// most `limit` bytes. A change too large for a part of its own still gets one
// (the renderers cut titles and values, so that does not happen in practice).
using PartRenderer = std::function<std::string(std::span<const Change> part, int partNo, int parts)>;
std::vector<std::string> SplitDigest(const std::vector<Change>& changes, size_t limit, const PartRenderer& render);

// The robots' limits on one message: DingTalk's markdown text (kept well inside
// what it takes), WeCom's markdown content, Feishu's whole request body (less the
// room its timestamp and signature take when they are added).
inline constexpr size_t kDingTalkTextLimit = 18000;
inline constexpr size_t kWeComContentLimit = 4096;
inline constexpr size_t kFeishuBodyLimit = 20 * 1024;
inline constexpr size_t kFeishuSignRoom = 128;

// The request bodies (JSON) of each robot for one run, in order.
std::vector<std::string> DingTalkBodies(const WatchReport& report, const std::string& keyword);
std::vector<std::string> WeComBodies(const WatchReport& report, const std::string& keyword);
std::vector<std::string> FeishuBodies(const WatchReport& report, const std::string& keyword);
// {"run":RUN,"started":STARTED,"query":Q,"changes":[...ChangeJson objects...]}
std::string WebhookBody(const WatchReport& report);
// The ChangeJson lines, as `watch --json` prints them.
std::string ChangeLines(const WatchReport& report);

// `text` cut to at most `maxBytes` bytes on a character boundary, "…" marking a cut.
std::string CutUtf8(const std::string& text, size_t maxBytes);

}  // namespace kelvora::watch
