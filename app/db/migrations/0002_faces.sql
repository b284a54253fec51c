-- Photos indexed before faces existed ('' = not analysed) are analysed by the next scan.
ALTER TABLE photos ADD COLUMN faces_model TEXT NOT NULL DEFAULT '';
