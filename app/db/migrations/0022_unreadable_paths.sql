-- Folders and files that a scan's walk could not read, with the reason, until a later walk of
-- their folder reads them or no longer meets them. They are problems of their root beside the
-- files that failed.
CREATE TABLE unreadable_paths (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL REFERENCES roots(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  error TEXT NOT NULL
);
CREATE INDEX unreadable_paths_root ON unreadable_paths(root_id);
