-- Counts changes to what the Library screen's list and filter bar read from the large tables, so
-- that a copy of those columns kept in memory is known to be current when the counter is.
CREATE TABLE browse_inputs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
INSERT INTO browse_inputs VALUES (1, 0);

CREATE TRIGGER browse_photo_insert AFTER INSERT ON photos
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_photo_delete AFTER DELETE ON photos
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_photo_update
AFTER UPDATE OF id, status, kind, dir, taken_at, mtime, duration, content ON photos
WHEN old.id IS NOT new.id OR old.status IS NOT new.status OR old.kind IS NOT new.kind
  OR old.dir IS NOT new.dir OR old.taken_at IS NOT new.taken_at OR old.mtime IS NOT new.mtime
  OR old.duration IS NOT new.duration OR old.content IS NOT new.content
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_fingerprint_insert AFTER INSERT ON photo_fingerprints
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_fingerprint_delete AFTER DELETE ON photo_fingerprints
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_fingerprint_update AFTER UPDATE ON photo_fingerprints
WHEN old.photo_id IS NOT new.photo_id OR old.digest IS NOT new.digest
  OR old.keeper_id IS NOT new.keeper_id
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_face_insert AFTER INSERT ON faces
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_face_delete AFTER DELETE ON faces
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_face_update
AFTER UPDATE OF photo_id, person_id, rejected, people_excluded ON faces
WHEN old.photo_id IS NOT new.photo_id OR old.person_id IS NOT new.person_id
  OR old.rejected IS NOT new.rejected OR old.people_excluded IS NOT new.people_excluded
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_tag_insert AFTER INSERT ON photo_tags
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_tag_delete AFTER DELETE ON photo_tags
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER browse_tag_update AFTER UPDATE ON photo_tags
WHEN old.photo_id IS NOT new.photo_id OR old.tag_id IS NOT new.tag_id
BEGIN
  UPDATE browse_inputs SET generation = generation + 1 WHERE id = 1;
END;
