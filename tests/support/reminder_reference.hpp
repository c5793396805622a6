// Statements the reminder service ran before, kept as the references its statements are compared and
// timed against.
//
// The one due statement it ran before the reminder moment was indexed (bound: user, user, now, advance
// minutes, now).
#pragma once

#include <string_view>

namespace quillmere::testing {

inline constexpr std::string_view kSingleDueStatement =
    "SELECT nodes.id, nodes.task_id, nodes.node_time, nodes.node_type, tasks.title AS task_title "
    "FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE "
    "nodes.user_id = ? AND tasks.user_id = ? AND nodes.reminded = 0 AND nodes.deleted = 0 AND "
    "(COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "
    "COALESCE(nodes.notify_minutes_before, -2) != -1 AND "
    "nodes.node_time <= ? + COALESCE(nodes.notify_minutes_before, ?) * 60000 AND "
    "nodes.node_time > ? - 86400000 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL";

// The one stale marking statement the service ran before it read its candidates first (bound: now,
// user, user, now): the reference that the marking is compared and timed against.
inline constexpr std::string_view kSingleStaleStatement =
    "UPDATE nodes SET reminded = 1, updated_at = ? WHERE id IN ("
    "SELECT nodes.id FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE "
    "nodes.user_id = ? AND tasks.user_id = ? AND nodes.reminded = 0 AND nodes.deleted = 0 AND "
    "(COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "
    "COALESCE(nodes.notify_minutes_before, -2) != -1 AND nodes.node_time <= ? - 86400000 AND "
    "tasks.status = 'pending' AND tasks.deleted_at IS NULL)";

}  // namespace quillmere::testing
