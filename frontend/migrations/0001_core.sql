-- Core tables shared by every part of the program.
-- Every statement here is safe to run again: the front end replays the migrations at every start.

CREATE TABLE IF NOT EXISTS schema_migrations (
  version    INTEGER PRIMARY KEY,
  name       TEXT    NOT NULL,
  applied_at INTEGER NOT NULL                 -- Unix ms of the first application
);

-- Application-wide key-value store (login and sync state, quota documents without a user).
-- The key must be unique: writers use INSERT OR REPLACE and ON CONFLICT(key).
CREATE TABLE IF NOT EXISTS app_state (
  key        TEXT PRIMARY KEY NOT NULL,
  value      TEXT,
  updated_at INTEGER
);

-- Per-user settings; writers upsert on (user_id, key).
CREATE TABLE IF NOT EXISTS user_settings (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id    TEXT NOT NULL,
  key        TEXT NOT NULL,
  value      TEXT,
  updated_at INTEGER,
  UNIQUE (user_id, key)
);
CREATE INDEX IF NOT EXISTS user_settings_key ON user_settings (key);

CREATE TABLE IF NOT EXISTS users (
  id         TEXT PRIMARY KEY NOT NULL,
  username   TEXT,
  status     TEXT,
  created_at INTEGER,
  updated_at INTEGER
);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (1, '0001_core', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
