-- Indexes for the reminder service's stale marking and the price monitor's ingest, both of which run
-- on every cycle and would otherwise grow with old rows that can no longer matter.
--
-- The stale marking goes from the user's pending tasks to their unreminded nodes, so the past nodes of
-- finished tasks (a deadline of a task done early stays unreminded for good) are never read. Their
-- conditions are written with IS, which no other statement uses: only the marking, which names them,
-- matches them, and every other query keeps its plan.
CREATE INDEX IF NOT EXISTS tasks_pending ON tasks (user_id, id, status, deleted_at)
  WHERE status IS 'pending' AND deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS nodes_unreminded ON nodes (task_id, node_time, user_id, has_time, notify_minutes_before)
  WHERE reminded IS 0 AND deleted IS 0;

-- What the ingest reads of an item's history, from the index alone: the lowest earlier price is the
-- first entry in price order that is earlier (not every snapshot), and price_snapshots_item, widened by
-- the price, answers the last earlier capture's price and keeps the planner on it for that query.
CREATE INDEX IF NOT EXISTS price_snapshots_item_price ON price_snapshots (item_id, price_cents, captured_at);
DROP INDEX IF EXISTS price_snapshots_item;
CREATE INDEX IF NOT EXISTS price_snapshots_item ON price_snapshots (item_id, captured_at, price_cents);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (7, '0007_stale_and_history', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
