-- Downloads were marked analysed without face detection; the next rescan detects them again.
UPDATE photos SET faces_model = '' WHERE internet_download = 1;
