// The blocking bodies of the e-mail commands and of the poller's inbox probe. Each takes the account's
// pooled session (or connects), runs its IMAP steps and puts the session back, also after a failure the
// server answered. Results are records or the error texts the front end shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "email/records.hpp"
#include "email/session.hpp"
#include "util/result.hpp"

namespace quillmere::email {

struct Account {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = true;
};

Result<TestConnectionResult> test_connection_task(const Account& account);
Result<std::vector<FolderInfo>> fetch_folders_task(const Account& account);
// A list row whose fetched header block alone may read otherwise than the message is read from the
// whole message, through the cache under `data_dir` (none: fetched, not kept).
Result<MessagePage> fetch_messages_task(const Account& account, const std::string& folder, std::uint32_t page,
                                        std::uint32_t page_size,
                                        const std::optional<std::filesystem::path>& data_dir = std::nullopt);
Result<SyncResult> sync_folder_task(const Account& account, const std::string& folder,
                                    std::optional<std::uint32_t> known_uidvalidity, std::optional<std::uint32_t> last_uid,
                                    const std::optional<std::filesystem::path>& data_dir = std::nullopt);
Status mark_read_task(const Account& account, const std::string& folder, std::uint32_t uid, bool read);
Result<InboxStatus> probe_inbox_status_task(const Account& account);

// `data_dir`: the application data directory, or none when it cannot be resolved (no cache then).
Result<EmailDetail> fetch_message_task(const Account& account, const std::string& folder, std::uint32_t uid,
                                       std::optional<std::uint32_t> known_uidvalidity, bool peek,
                                       const std::optional<std::filesystem::path>& data_dir);

// Exactly one of the targets is given, or neither (then nothing is written and nothing answered).
// A front-end target must lie inside `data_dir`, before and after resolving links.
Result<std::optional<std::string>> download_attachment_task(
    const Account& account, const std::string& folder, std::uint32_t uid, std::uint32_t part_index,
    std::optional<std::uint32_t> known_uidvalidity, const std::optional<std::string>& frontend_target,
    const std::optional<std::string>& dialog_target, const Result<std::filesystem::path>& data_dir);

Result<std::vector<std::string>> download_all_attachments_task(const Account& account, const std::string& folder,
                                                               std::uint32_t uid,
                                                               std::optional<std::uint32_t> known_uidvalidity,
                                                               const std::string& directory,
                                                               const std::optional<std::filesystem::path>& data_dir);

}  // namespace quillmere::email
