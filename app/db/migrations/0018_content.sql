ALTER TABLE photos ADD COLUMN content TEXT NOT NULL DEFAULT '';
ALTER TABLE photos ADD COLUMN content_checked INTEGER NOT NULL DEFAULT 0;
CREATE INDEX photos_content ON photos(content);
