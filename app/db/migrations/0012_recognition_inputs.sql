-- Counts changes to what people recognition reads, so a run can tell whether its snapshot is
-- still current when it saves.
CREATE TABLE recognition_inputs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
INSERT INTO recognition_inputs VALUES (1, 0);

-- A version token per face, new whenever its recognition inputs change (even if an id is reused).
CREATE TABLE face_inputs (
  face_id INTEGER PRIMARY KEY REFERENCES faces(id) ON DELETE CASCADE,
  version TEXT NOT NULL
);
INSERT INTO face_inputs (face_id, version) SELECT id, lower(hex(randomblob(16))) FROM faces;

CREATE TRIGGER recognition_face_insert AFTER INSERT ON faces
BEGIN
  INSERT OR REPLACE INTO face_inputs (face_id, version)
    VALUES (new.id, lower(hex(randomblob(16))));
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER recognition_face_delete AFTER DELETE ON faces
BEGIN
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER recognition_face_update
AFTER UPDATE OF photo_id, bbox, landmarks, det_score, quality, embedding, model, rejected, loose,
  people_excluded ON faces
WHEN old.photo_id IS NOT new.photo_id OR old.bbox IS NOT new.bbox
  OR old.landmarks IS NOT new.landmarks OR old.det_score IS NOT new.det_score
  OR old.quality IS NOT new.quality OR old.embedding IS NOT new.embedding
  OR old.model IS NOT new.model OR old.rejected IS NOT new.rejected
  OR old.loose IS NOT new.loose OR old.people_excluded IS NOT new.people_excluded
BEGIN
  UPDATE face_inputs SET version = lower(hex(randomblob(16))) WHERE face_id = new.id;
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER recognition_photo_update
AFTER UPDATE OF status, path, size, mtime, faces_model ON photos
WHEN old.status IS NOT new.status OR old.path IS NOT new.path OR old.size IS NOT new.size
  OR old.mtime IS NOT new.mtime OR old.faces_model IS NOT new.faces_model
BEGIN
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

-- Duplicate visibility is also eligibility for the people screens.
CREATE TRIGGER recognition_fingerprint_insert AFTER INSERT ON photo_fingerprints
BEGIN
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER recognition_fingerprint_delete AFTER DELETE ON photo_fingerprints
BEGIN
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER recognition_fingerprint_update AFTER UPDATE ON photo_fingerprints
WHEN old.digest IS NOT new.digest OR old.keeper_id IS NOT new.keeper_id
BEGIN
  UPDATE recognition_inputs SET generation = generation + 1 WHERE id = 1;
END;
