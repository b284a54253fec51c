-- The stored links of the face similarity graph, so a changed library compares only changed faces.
CREATE TABLE face_edges (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  sim REAL NOT NULL,
  PRIMARY KEY (a, b)
) WITHOUT ROWID;
CREATE INDEX face_edges_b ON face_edges(b);

CREATE TABLE face_edge_cover (
  face_id INTEGER PRIMARY KEY,
  version TEXT NOT NULL
);

ALTER TABLE recognition_inputs ADD COLUMN edge_fingerprint TEXT NOT NULL DEFAULT '';
