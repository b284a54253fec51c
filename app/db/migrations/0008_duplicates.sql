-- Reviewed duplicates: the user chose which copy of a digest stays visible.
CREATE TABLE photo_fingerprints (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  digest TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL
);
CREATE INDEX fingerprint_digest ON photo_fingerprints(digest);

CREATE TABLE duplicate_decisions (
  digest TEXT PRIMARY KEY,
  preferred_id INTEGER NOT NULL,
  members TEXT NOT NULL DEFAULT '[]'
);

CREATE TRIGGER invalidate_fingerprint AFTER UPDATE OF size, mtime ON photos
WHEN old.size != new.size OR old.mtime != new.mtime
BEGIN
  DELETE FROM photo_fingerprints WHERE photo_id = new.id;
END;

CREATE VIEW visible_photos AS
SELECT p.* FROM photos p
WHERE NOT EXISTS (
  SELECT 1 FROM photo_fingerprints f
  JOIN duplicate_decisions d ON d.digest = f.digest
  WHERE f.photo_id = p.id
    AND d.preferred_id != p.id
    AND p.id IN (SELECT value FROM json_each(d.members))
);
