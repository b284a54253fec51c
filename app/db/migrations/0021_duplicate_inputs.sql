-- Counts changes that can change which files are copies of each other, so a duplicate check with
-- nothing new returns at once.
CREATE TABLE duplicate_inputs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL,
  done_generation INTEGER
);
INSERT INTO duplicate_inputs VALUES (1, 0, NULL);

CREATE TRIGGER duplicate_photo_insert AFTER INSERT ON photos
BEGIN
  UPDATE duplicate_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER duplicate_photo_delete AFTER DELETE ON photos
BEGIN
  UPDATE duplicate_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER duplicate_photo_update
AFTER UPDATE OF status, path, size, mtime, quick_hash ON photos
WHEN old.status IS NOT new.status OR old.path IS NOT new.path OR old.size IS NOT new.size
  OR old.mtime IS NOT new.mtime OR old.quick_hash IS NOT new.quick_hash
BEGIN
  UPDATE duplicate_inputs SET generation = generation + 1 WHERE id = 1;
END;
