-- The repair step adds these same columns with the same text when they are missing: keep both equal.
ALTER TABLE photos ADD COLUMN internet_download INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN people_checked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE faces ADD COLUMN people_excluded TEXT NOT NULL DEFAULT '';
ALTER TABLE faces ADD COLUMN people_checked INTEGER NOT NULL DEFAULT 0;
