ALTER TABLE recognition_inputs ADD COLUMN done_generation INTEGER;
ALTER TABLE recognition_inputs ADD COLUMN done_fingerprint TEXT NOT NULL DEFAULT '';
