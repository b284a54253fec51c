-- Recognition sets it on its next pass, which runs at every start.
ALTER TABLE faces ADD COLUMN accepted INTEGER NOT NULL DEFAULT 0;
