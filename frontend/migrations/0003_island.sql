-- The dynamic island's clipboard history and file stash, and the password vault's plain index.
-- Both island tables keep their rowid: listings use it as the last tie-break.

-- kind is 'text', 'file', 'image' or another capture kind; meta_json holds the entry's metadata document.
CREATE TABLE IF NOT EXISTS island_clipboard (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  kind         TEXT NOT NULL,
  content_text TEXT,
  file_path    TEXT,
  thumb_path   TEXT,
  meta_json    TEXT,
  pinned       INTEGER NOT NULL DEFAULT 0,
  created_at   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS island_clipboard_created ON island_clipboard (created_at);

-- One stash for every user. path_key is the case-folded comparison key of the path (empty for the root)
-- and the conflict target of the stash upsert.
CREATE TABLE IF NOT EXISTS island_stash (
  id           TEXT PRIMARY KEY NOT NULL,
  kind         TEXT NOT NULL,                   -- 'file' or 'folder'
  path         TEXT NOT NULL,
  path_key     TEXT NOT NULL UNIQUE,
  created_at   INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS island_stash_last_used ON island_stash (last_used_at);

-- Listing data of the vault's entries, readable while the vault is locked. Passwords live only in the
-- encrypted vault document (user_settings 'island_vault_blob'), never here. An id is unique, so a save
-- whose entries collide with rows it does not own is refused rather than duplicated.
CREATE TABLE IF NOT EXISTS password_vault (
  id              TEXT PRIMARY KEY NOT NULL,
  title           TEXT,
  username        TEXT,
  url             TEXT,
  note            TEXT,
  autofilter_json TEXT,
  created_at      INTEGER,
  updated_at      INTEGER
);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (3, '0003_island', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
