CREATE TABLE photo_move_evidence (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  digest TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL
);

CREATE TRIGGER invalidate_move_evidence AFTER UPDATE OF size, mtime ON photos
WHEN old.size != new.size OR old.mtime != new.mtime
BEGIN
  DELETE FROM photo_move_evidence WHERE photo_id = new.id;
END;
