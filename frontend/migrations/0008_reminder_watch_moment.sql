-- The reminder moment in reminder_watch, so that the due query reads nodes with their own lead from the
-- watch by that moment: only unreminded nodes of pending tasks, never the past nodes of finished tasks
-- (which stay unreminded for good, many with the lead their user set), however many there are.
--
-- remind_at is node_time minus the lead for a node that carries its own lead and may be reminded at all
-- (the lead is not -1, and the node has a time of day or a lead of 0 or more); NULL for every other node.
-- The triggers now also follow has_time and notify_minutes_before, and take a node's row from one view,
-- reminder_watch_source, which says once what the watch holds. The watch is rebuilt from the tables, so
-- a replay leaves it as it was; the service reads remind_at only when the moment's index and the four
-- triggers that fill it are there. A later migration that rebuilds nodes or tasks must drop the view
-- with the triggers first and create both again after.
DROP TRIGGER IF EXISTS reminder_watch_node_insert;
DROP TRIGGER IF EXISTS reminder_watch_node_update;
DROP TRIGGER IF EXISTS reminder_watch_node_delete;
DROP TRIGGER IF EXISTS reminder_watch_task_insert;
DROP TRIGGER IF EXISTS reminder_watch_task_update;
DROP TRIGGER IF EXISTS reminder_watch_task_delete;
DROP VIEW IF EXISTS reminder_watch_source;
DROP TABLE IF EXISTS reminder_watch;

CREATE TABLE reminder_watch (
  node_id   TEXT PRIMARY KEY NOT NULL,
  user_id   TEXT,
  node_time INTEGER,
  remind_at INTEGER
) WITHOUT ROWID;
CREATE INDEX reminder_watch_time ON reminder_watch (user_id, node_time);
CREATE INDEX reminder_watch_moment ON reminder_watch (user_id, remind_at) WHERE remind_at IS NOT NULL;

-- The moment's conditions are the due query's own, so the watch has a moment for exactly the nodes that
-- query may find by it.
CREATE VIEW reminder_watch_source AS
  SELECT nodes.id AS node_id, nodes.task_id AS task_id, nodes.user_id AS user_id, nodes.node_time AS node_time,
         CASE WHEN nodes.notify_minutes_before IS NOT NULL AND COALESCE(nodes.notify_minutes_before, -2) != -1
               AND (COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0)
              THEN nodes.node_time - nodes.notify_minutes_before * 60000 END AS remind_at
    FROM nodes JOIN tasks ON tasks.id = nodes.task_id
   WHERE nodes.reminded = 0 AND nodes.deleted = 0 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL;

CREATE TRIGGER reminder_watch_node_insert AFTER INSERT ON nodes BEGIN
  DELETE FROM reminder_watch WHERE node_id = NEW.id;
  INSERT INTO reminder_watch (node_id, user_id, node_time, remind_at)
    SELECT node_id, user_id, node_time, remind_at FROM reminder_watch_source WHERE node_id = NEW.id;
END;
CREATE TRIGGER reminder_watch_node_update
AFTER UPDATE OF id, task_id, user_id, node_time, has_time, notify_minutes_before, reminded, deleted ON nodes
WHEN OLD.id IS NOT NEW.id OR OLD.task_id IS NOT NEW.task_id OR OLD.user_id IS NOT NEW.user_id
  OR OLD.node_time IS NOT NEW.node_time OR OLD.has_time IS NOT NEW.has_time
  OR OLD.notify_minutes_before IS NOT NEW.notify_minutes_before
  OR OLD.reminded IS NOT NEW.reminded OR OLD.deleted IS NOT NEW.deleted
BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (OLD.id, NEW.id);
  INSERT INTO reminder_watch (node_id, user_id, node_time, remind_at)
    SELECT node_id, user_id, node_time, remind_at FROM reminder_watch_source WHERE node_id = NEW.id;
END;
CREATE TRIGGER reminder_watch_node_delete AFTER DELETE ON nodes BEGIN
  DELETE FROM reminder_watch WHERE node_id = OLD.id;
END;
CREATE TRIGGER reminder_watch_task_insert AFTER INSERT ON tasks BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id = NEW.id);
  INSERT INTO reminder_watch (node_id, user_id, node_time, remind_at)
    SELECT node_id, user_id, node_time, remind_at FROM reminder_watch_source WHERE task_id = NEW.id;
END;
CREATE TRIGGER reminder_watch_task_update AFTER UPDATE OF id, status, deleted_at ON tasks
WHEN OLD.id IS NOT NEW.id OR OLD.status IS NOT NEW.status OR OLD.deleted_at IS NOT NEW.deleted_at
BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id IN (OLD.id, NEW.id));
  INSERT INTO reminder_watch (node_id, user_id, node_time, remind_at)
    SELECT node_id, user_id, node_time, remind_at FROM reminder_watch_source WHERE task_id IN (OLD.id, NEW.id);
END;
CREATE TRIGGER reminder_watch_task_delete AFTER DELETE ON tasks BEGIN
  DELETE FROM reminder_watch WHERE node_id IN (SELECT id FROM nodes WHERE task_id = OLD.id);
END;

INSERT INTO reminder_watch (node_id, user_id, node_time, remind_at)
  SELECT node_id, user_id, node_time, remind_at FROM reminder_watch_source;

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (8, '0008_reminder_watch_moment', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
