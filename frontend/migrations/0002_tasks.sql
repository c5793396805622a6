-- Tasks, their timed nodes and the tables around them.
-- Every per-user table carries user_id (NULL rows are back-filled with 'local' by the reminder service).
-- No foreign keys: rows are matched by id alone, and deletes are soft (deleted_at / deleted) or whole-table
-- resets, so a cascade would only hide mistakes.

CREATE TABLE IF NOT EXISTS tasks (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  title        TEXT NOT NULL,
  description  TEXT,
  status       TEXT NOT NULL DEFAULT 'pending',  -- only 'pending' tasks are reminded
  project_id   TEXT,
  task_type_id TEXT,
  created_at   INTEGER,
  updated_at   INTEGER,
  deleted_at   INTEGER                          -- NULL while the task is not deleted
);
CREATE INDEX IF NOT EXISTS tasks_user_status ON tasks (user_id, status);

-- Times are Unix ms. NULL has_time counts as 1; NULL notify_minutes_before means the user's lead time,
-- -1 means never remind.
CREATE TABLE IF NOT EXISTS nodes (
  id                    TEXT PRIMARY KEY NOT NULL,
  task_id               TEXT NOT NULL,
  user_id               TEXT,
  node_type             TEXT,                   -- 'deadline', 'reminder', 'milestone', ...
  node_time             INTEGER,
  end_time              INTEGER,
  has_time              INTEGER,
  end_has_time          INTEGER,
  notify_minutes_before INTEGER,
  reminded              INTEGER NOT NULL DEFAULT 0,
  deleted               INTEGER NOT NULL DEFAULT 0,
  created_at            INTEGER,
  updated_at            INTEGER
);
CREATE INDEX IF NOT EXISTS nodes_task ON nodes (task_id);
CREATE INDEX IF NOT EXISTS nodes_due ON nodes (user_id, reminded, deleted, node_time);

CREATE TABLE IF NOT EXISTS task_types (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  name       TEXT,
  created_at INTEGER,
  updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS projects (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  name       TEXT,
  created_at INTEGER,
  updated_at INTEGER,
  deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS contacts (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  name       TEXT,
  created_at INTEGER,
  updated_at INTEGER,
  deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS task_templates (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  name         TEXT,
  content_json TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS task_defaults (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  value_json TEXT,
  updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS task_tag_assignments (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  task_id    TEXT NOT NULL,
  tag        TEXT NOT NULL,
  created_at INTEGER
);
CREATE INDEX IF NOT EXISTS task_tag_assignments_task ON task_tag_assignments (task_id);

CREATE TABLE IF NOT EXISTS task_contacts (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  task_id    TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  created_at INTEGER
);
CREATE INDEX IF NOT EXISTS task_contacts_task ON task_contacts (task_id);

CREATE TABLE IF NOT EXISTS task_checklist_items (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  task_id    TEXT NOT NULL,
  content    TEXT,
  done       INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE INDEX IF NOT EXISTS task_checklist_items_task ON task_checklist_items (task_id);

CREATE TABLE IF NOT EXISTS task_attachments (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  task_id    TEXT NOT NULL,
  file_name  TEXT,
  file_path  TEXT,
  created_at INTEGER
);
CREATE INDEX IF NOT EXISTS task_attachments_task ON task_attachments (task_id);

CREATE TABLE IF NOT EXISTS voice_records (
  id          TEXT PRIMARY KEY NOT NULL,
  user_id     TEXT,
  task_id     TEXT,
  file_path   TEXT,
  duration_ms INTEGER,
  transcript  TEXT,
  created_at  INTEGER
);

CREATE TABLE IF NOT EXISTS activity_logs (
  id         TEXT PRIMARY KEY NOT NULL,
  user_id    TEXT,
  task_id    TEXT,
  action     TEXT,
  detail     TEXT,
  created_at INTEGER
);
CREATE INDEX IF NOT EXISTS activity_logs_task ON activity_logs (task_id);

-- Reports: the general table and one per period kind; period_start is the first day as 'YYYY-MM-DD'.
CREATE TABLE IF NOT EXISTS reports (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  kind         TEXT,
  period_start TEXT,
  content      TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS daily_reports (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  period_start TEXT,
  content      TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS weekly_reports (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  period_start TEXT,
  content      TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS monthly_reports (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  period_start TEXT,
  content      TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS yearly_reports (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  period_start TEXT,
  content      TEXT,
  created_at   INTEGER,
  updated_at   INTEGER
);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (2, '0002_tasks', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
