CREATE TABLE roots (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  scope TEXT NOT NULL DEFAULT 'folder',
  options_json TEXT NOT NULL DEFAULT '{}',
  last_scan_at INTEGER
);

CREATE TABLE photos (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL REFERENCES roots(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  dir TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  quick_hash INTEGER NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  taken_at INTEGER,
  camera TEXT NOT NULL DEFAULT '',
  lat REAL,
  lon REAL,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX photos_root ON photos(root_id, status);
CREATE INDEX photos_hash ON photos(quick_hash);
CREATE INDEX photos_taken_at ON photos(taken_at);
CREATE INDEX photos_dir ON photos(dir);

CREATE TABLE persons (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  cover_face_id INTEGER,
  centroid BLOB,
  hidden INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE faces (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  bbox TEXT NOT NULL,
  landmarks TEXT NOT NULL,
  det_score REAL NOT NULL,
  quality REAL NOT NULL,
  embedding BLOB,
  person_id INTEGER REFERENCES persons(id) ON DELETE SET NULL,
  cluster_id INTEGER,
  assigned_by TEXT,
  rejected INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL
);
CREATE INDEX faces_person ON faces(person_id);
CREATE INDEX faces_photo ON faces(photo_id);

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  color TEXT NOT NULL DEFAULT ''
);

CREATE TABLE photo_tags (
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (photo_id, tag_id)
);
CREATE INDEX photo_tags_tag ON photo_tags(tag_id);

CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  root_id INTEGER REFERENCES roots(id) ON DELETE CASCADE,
  state TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  options_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  error TEXT NOT NULL DEFAULT ''
);
