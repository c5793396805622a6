-- Indexes for the reminder service, whose cycle runs every minute on every node of the current user.
--
-- The reminder moment of nodes that carry their own lead time: the due query reads only nodes whose
-- moment has come, however many lie in the future (node_time is kept for the 24-hour window).
CREATE INDEX IF NOT EXISTS nodes_remind_at
  ON nodes (user_id, reminded, deleted, node_time - notify_minutes_before * 60000, node_time)
  WHERE notify_minutes_before IS NOT NULL;

-- nodes_due widened to cover what the stale marking and the due query test on each node, and the task
-- columns they test, so that the nodes of finished tasks, which stay unreminded, cost an index step each
-- cycle instead of two row reads.
DROP INDEX IF EXISTS nodes_due;
CREATE INDEX IF NOT EXISTS nodes_due
  ON nodes (user_id, reminded, deleted, node_time, has_time, notify_minutes_before, task_id);
CREATE INDEX IF NOT EXISTS tasks_remind ON tasks (id, user_id, status, deleted_at);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (6, '0006_reminder_moment', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
