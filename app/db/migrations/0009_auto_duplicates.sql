-- Duplicates are now found and resolved automatically: one keeper per digest stays visible.
-- Review decisions of the earlier design are discarded.
DROP VIEW IF EXISTS visible_photos;
DROP TRIGGER IF EXISTS invalidate_fingerprint;
DROP TABLE IF EXISTS duplicate_decisions;
DROP TABLE IF EXISTS photo_fingerprints;

CREATE TABLE photo_fingerprints (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  digest TEXT NOT NULL,
  keeper_id INTEGER NOT NULL
);
CREATE INDEX fingerprint_digest ON photo_fingerprints(digest);
CREATE INDEX fingerprint_keeper ON photo_fingerprints(keeper_id);

CREATE TRIGGER invalidate_fingerprint AFTER UPDATE OF size, mtime, path, status ON photos
WHEN old.size != new.size OR old.mtime != new.mtime OR old.path != new.path
  OR old.status != new.status
BEGIN
  DELETE FROM photo_fingerprints WHERE photo_id = new.id;
END;

-- A copy is hidden only while its keeper's own evidence still names the same content.
CREATE VIEW visible_photos AS
SELECT p.* FROM photos p
WHERE NOT EXISTS (
  SELECT 1 FROM photo_fingerprints f
  JOIN photo_fingerprints k ON k.photo_id = f.keeper_id AND k.digest = f.digest
  WHERE f.photo_id = p.id AND f.keeper_id != p.id
);
