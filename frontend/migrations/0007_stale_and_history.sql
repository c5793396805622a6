-- The reminder service's stale marking and the price monitor's ingest run on every cycle and would
-- otherwise grow with old rows that can no longer matter.
--
-- reminder_watch holds exactly the unreminded, undeleted nodes of pending, undeleted tasks, with the
-- node's user and time, kept by the triggers below on every write to nodes and tasks. The stale marking
-- reads the past ones from it, so the past nodes of finished tasks (a deadline of a task done early stays
-- unreminded for good) are never read, however many there are. Each trigger refreshes the rows of the
-- nodes it may have changed from the tables themselves, so a REPLACE (whose deletion fires no trigger)
-- leaves them exact too; an update that leaves those columns as they were refreshes nothing. The
-- service reads the watch only when the table, its index and all six triggers are there. A later
-- migration that rebuilds nodes or tasks (create, copy, drop, rename) must drop these triggers first
-- and create them again after: the rename refuses a trigger that names a table missing at that moment.
CREATE TABLE IF NOT EXISTS reminder_watch (
  node_id   TEXT PRIMARY KEY NOT NULL,
  user_id   TEXT,
  node_time INTEGER
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS reminder_watch_time ON reminder_watch (user_id, node_time);

CREATE TRIGGER IF NOT EXISTS reminder_watch_node_insert AFTER INSERT ON nodes BEGIN
  DELETE FROM reminder_watch WHERE node_id = NEW.id;
  INSERT INTO reminder_watch (node_id, user_id, node_time)
    SELECT nodes.id, nodes.user_id, nodes.node_time FROM nodes JOIN tasks ON tasks.id = nodes.task_id
     WHERE nodes.id = NEW.id AND nodes.reminded = 0 AND nodes.deleted = 0
       AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS reminder_watch_node_update
AFTER UPDATE OF id, task_id, user_id, node_time, reminded, deleted ON nodes
WHEN OLD.id IS NOT NEW.id OR OLD.task_id IS NOT NEW.task_id OR OLD.user_id IS NOT NEW.user_id
  OR OLD.node_time IS NOT NEW.node_time OR OLD.reminded IS NOT NEW.reminded OR OLD.deleted IS NOT NEW.deleted
BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (OLD.id, NEW.id);
  INSERT INTO reminder_watch (node_id, user_id, node_time)
    SELECT nodes.id, nodes.user_id, nodes.node_time FROM nodes JOIN tasks ON tasks.id = nodes.task_id
     WHERE nodes.id = NEW.id AND nodes.reminded = 0 AND nodes.deleted = 0
       AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS reminder_watch_node_delete AFTER DELETE ON nodes BEGIN
  DELETE FROM reminder_watch WHERE node_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS reminder_watch_task_insert AFTER INSERT ON tasks BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id = NEW.id);
  INSERT INTO reminder_watch (node_id, user_id, node_time)
    SELECT nodes.id, nodes.user_id, nodes.node_time FROM nodes JOIN tasks ON tasks.id = nodes.task_id
     WHERE nodes.task_id = NEW.id AND nodes.reminded = 0 AND nodes.deleted = 0
       AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS reminder_watch_task_update AFTER UPDATE OF id, status, deleted_at ON tasks
WHEN OLD.id IS NOT NEW.id OR OLD.status IS NOT NEW.status OR OLD.deleted_at IS NOT NEW.deleted_at
BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id IN (OLD.id, NEW.id));
  INSERT INTO reminder_watch (node_id, user_id, node_time)
    SELECT nodes.id, nodes.user_id, nodes.node_time FROM nodes JOIN tasks ON tasks.id = nodes.task_id
     WHERE nodes.task_id IN (OLD.id, NEW.id) AND nodes.reminded = 0 AND nodes.deleted = 0
       AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS reminder_watch_task_delete AFTER DELETE ON tasks BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id = OLD.id);
END;

-- The nodes the migration finds, once; a replay adds nothing.
INSERT OR IGNORE INTO reminder_watch (node_id, user_id, node_time)
  SELECT nodes.id, nodes.user_id, nodes.node_time FROM nodes JOIN tasks ON tasks.id = nodes.task_id
   WHERE nodes.reminded = 0 AND nodes.deleted = 0 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;

-- What the ingest reads of an item's history, from the index alone: the lowest earlier price is the
-- first entry in price order that is earlier (not every snapshot), and price_snapshots_item, widened by
-- the price, answers the last earlier capture's price and keeps the planner on it for that query.
CREATE INDEX IF NOT EXISTS price_snapshots_item_price ON price_snapshots (item_id, price_cents, captured_at);
DROP INDEX IF EXISTS price_snapshots_item;
CREATE INDEX IF NOT EXISTS price_snapshots_item ON price_snapshots (item_id, captured_at, price_cents);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (7, '0007_stale_and_history', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
