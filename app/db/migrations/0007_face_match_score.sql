ALTER TABLE faces ADD COLUMN match_score REAL;
