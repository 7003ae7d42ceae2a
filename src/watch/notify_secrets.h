#pragma once
// The notices' secrets: the SMTP password and the group robots' addresses and
// keys, in a file of their own ([notify] secrets), never in the settings, the
// history, a command line or a message.
#include <string>

namespace kelvora::watch {

struct NotifySecrets {
  std::string smtpPassword;
  std::string dingtalkUrl, dingtalkSecret;
  std::string wecomUrl;
  std::string feishuUrl, feishuSecret;
  std::string webhookUrl;
};

// Reads the KEY=VALUE lines of `path` (blank lines and lines starting with # or ;
// are skipped; blanks around the key and the value are dropped). Refused, with
// `error` naming the path and what is wrong but never a value, when the file is
// not a regular file, is not its reader's own, can be read or written by group or
// others (as ssh refuses a private key), is over 64 KiB, holds a line that is not
// KEY=VALUE, an unknown key, or a robot address that is not http(s).
bool LoadNotifySecrets(const std::string& path, NotifySecrets& out, std::string& error);

}  // namespace kelvora::watch
