-- Counts changes to what the Scans screen's folder list counts, so that the list kept in memory
-- between calls is known to be current when the counter is.
CREATE TABLE folder_inputs (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
);
INSERT INTO folder_inputs VALUES (1, 0);

CREATE TRIGGER folder_root_insert AFTER INSERT ON roots
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_root_delete AFTER DELETE ON roots
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_root_update
AFTER UPDATE OF id, path, parent_id, last_scan_at, options_json ON roots
WHEN old.id IS NOT new.id OR old.path IS NOT new.path OR old.parent_id IS NOT new.parent_id
  OR old.last_scan_at IS NOT new.last_scan_at OR old.options_json IS NOT new.options_json
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_photo_insert AFTER INSERT ON photos
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_photo_delete AFTER DELETE ON photos
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_photo_update
AFTER UPDATE OF id, root_id, status, kind, error, faces_model ON photos
WHEN old.id IS NOT new.id OR old.root_id IS NOT new.root_id OR old.status IS NOT new.status
  OR old.kind IS NOT new.kind OR old.error IS NOT new.error
  OR old.faces_model IS NOT new.faces_model
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_fingerprint_insert AFTER INSERT ON photo_fingerprints
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_fingerprint_delete AFTER DELETE ON photo_fingerprints
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_fingerprint_update AFTER UPDATE ON photo_fingerprints
WHEN old.photo_id IS NOT new.photo_id OR old.digest IS NOT new.digest
  OR old.keeper_id IS NOT new.keeper_id
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_face_insert AFTER INSERT ON faces
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_face_delete AFTER DELETE ON faces
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_face_update AFTER UPDATE OF photo_id, rejected ON faces
WHEN old.photo_id IS NOT new.photo_id OR old.rejected IS NOT new.rejected
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_unreadable_insert AFTER INSERT ON unreadable_paths
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_unreadable_delete AFTER DELETE ON unreadable_paths
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER folder_unreadable_update AFTER UPDATE OF root_id ON unreadable_paths
WHEN old.root_id IS NOT new.root_id
BEGIN
  UPDATE folder_inputs SET generation = generation + 1 WHERE id = 1;
END;
