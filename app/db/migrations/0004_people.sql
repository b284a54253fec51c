CREATE TABLE face_rejects (
  face_id INTEGER NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
  person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
  PRIMARY KEY (face_id, person_id)
);
CREATE INDEX face_rejects_person ON face_rejects(person_id);
CREATE INDEX faces_cluster ON faces(cluster_id);
ALTER TABLE faces ADD COLUMN loose INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX persons_name ON persons(name COLLATE NOCASE);
