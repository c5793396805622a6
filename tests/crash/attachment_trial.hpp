// Saving attachments in the crash trials: a message with three attachments, the user's earlier file
// under the name one of them is saved over, a folder for "save all" that already holds one of the
// names, and the contents the runner expects, written under "attachment-fixture".
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace quillmere::crash {

// Under `home`: "attachment-fixture" (the message and "expected/<name>" for each attachment, "old/report.pdf"),
// "Downloads/report.pdf" (the earlier file) and "Downloads/all/a.txt" (a name already taken).
void prepare_attachments(const std::filesystem::path& home);
// The message's first attachment saved over Downloads/report.pdf, as the single save does.
Status save_one_attachment(const std::filesystem::path& home);
// Every attachment saved into Downloads/all, as "save all" does.
Status save_all_attachments(const std::filesystem::path& home);

}  // namespace quillmere::crash
