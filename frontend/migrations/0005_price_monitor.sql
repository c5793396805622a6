-- Price monitor: settings, monitored cart items, price observations, alerts and the patrol history.
-- Times are Unix ms, money integer cents. cloud_synced = 0 marks a row the front end has not uploaded.

CREATE TABLE IF NOT EXISTS price_config (
  key   TEXT PRIMARY KEY NOT NULL,
  value TEXT
);

CREATE TABLE IF NOT EXISTS price_items (
  id                 TEXT PRIMARY KEY NOT NULL,
  user_id            TEXT NOT NULL,
  platform           TEXT NOT NULL,             -- 'jd' or 'tb'
  sku_id             TEXT NOT NULL,
  title              TEXT,
  image_url          TEXT,
  status             TEXT NOT NULL DEFAULT 'active',  -- 'active', 'paused' or 'missing'
  last_price_cents   INTEGER,
  last_checked_at    INTEGER,
  target_price_cents INTEGER,
  created_at         INTEGER,
  updated_at         INTEGER,
  cloud_synced       INTEGER NOT NULL DEFAULT 0,
  UNIQUE (platform, sku_id, user_id)
);
CREATE INDEX IF NOT EXISTS price_items_user ON price_items (user_id, platform, status);

CREATE TABLE IF NOT EXISTS price_snapshots (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  item_id      TEXT,
  price_cents  INTEGER,
  price_type   TEXT,                            -- 'cart', 'coupon' or 'checkout'
  coupon_desc  TEXT,
  captured_at  INTEGER,
  created_at   INTEGER,
  updated_at   INTEGER,
  cloud_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS price_snapshots_item ON price_snapshots (item_id, captured_at);

-- A session alert may arrive with only item_id, alert_type, title, body, price_cents and created_at:
-- the id takes the row-id form (ms, '-', 6 characters) and the trigger below fills user and update time.
CREATE TABLE IF NOT EXISTS price_alerts (
  id           TEXT PRIMARY KEY NOT NULL
               DEFAULT (CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)
                        || '-' || lower(hex(randomblob(3)))),
  user_id      TEXT,
  item_id      TEXT,                            -- '' for session alerts
  alert_type   TEXT,                            -- 'historic_low', 'target_hit' or 'session_invalid'
  title        TEXT,
  body         TEXT,
  price_cents  INTEGER,
  created_at   INTEGER,
  updated_at   INTEGER,
  cloud_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS price_alerts_type_created ON price_alerts (alert_type, created_at);

-- A row without a user would be invisible to every per-user query: give it the current user, with the
-- same fallback as the readers ('local' when there is no current_user_id or it is NULL).
CREATE TRIGGER IF NOT EXISTS price_alerts_fill_defaults
AFTER INSERT ON price_alerts
WHEN NEW.user_id IS NULL OR NEW.updated_at IS NULL
BEGIN
  UPDATE price_alerts
     SET user_id = COALESCE(NEW.user_id,
                            (SELECT value FROM app_state WHERE key = 'current_user_id'),
                            'local'),
         updated_at = COALESCE(NEW.updated_at, NEW.created_at,
                               CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER))
   WHERE rowid = NEW.rowid;
END;

CREATE TABLE IF NOT EXISTS price_patrols (
  id           TEXT PRIMARY KEY NOT NULL,
  user_id      TEXT,
  platform     TEXT,
  trigger_type TEXT,                            -- 'scheduled', 'manual' or 'recovery'
  outcome      TEXT,                            -- 'ok', 'needs_verification', 'logged_out', 'parse_fail', 'timeout', 'skipped'
  message      TEXT,
  item_count   INTEGER,
  started_at   INTEGER,
  finished_at  INTEGER,
  created_at   INTEGER,
  updated_at   INTEGER,
  cloud_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS price_patrols_user_started ON price_patrols (user_id, platform, started_at);

INSERT OR IGNORE INTO schema_migrations (version, name, applied_at)
VALUES (5, '0005_price_monitor', CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));
