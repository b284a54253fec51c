ALTER TABLE photos ADD COLUMN visual_hash INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN burst TEXT NOT NULL DEFAULT '';
-- Libraries described before get described once more, now with the visual hash and burst.
UPDATE photos SET content_checked = 0;
