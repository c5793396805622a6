-- IMAP accounts of the users. The mail poller reads the rows with deleted = 0 of the current user (or
-- without a user). password holds the Base64 form the front end stores.
CREATE TABLE IF NOT EXISTS email_accounts (
  id            TEXT PRIMARY KEY NOT NULL,
  user_id       TEXT,
  email_address TEXT NOT NULL,
  imap_host     TEXT NOT NULL,
  imap_port     INTEGER NOT NULL,
  use_ssl       INTEGER NOT NULL DEFAULT 1,      -- non-zero: implicit TLS
  username      TEXT NOT NULL,
  password      TEXT NOT NULL,
  deleted       INTEGER NOT NULL DEFAULT 0,
  created_at    INTEGER,
  updated_at    INTEGER
);
CREATE INDEX IF NOT EXISTS email_accounts_user ON email_accounts (user_id, deleted);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (4, '0004_email', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
