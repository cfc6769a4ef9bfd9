# An empty file named in the reader's message: vq.read goes through the reader of the programs,
# whose "empty header (NULL)" alone used to leave the user guessing which file was meant.
import pytest

import vq


def test_an_empty_file_is_named_in_the_message(tmp_path, no_leak):
    path = tmp_path / "empty.ts"
    path.write_bytes(b"")
    with pytest.raises(ValueError, match=r"ERROR: empty header \(NULL\)\n.*empty\.ts: the file "
                                         r"ends before its header is complete \(it is empty\)\."):
        vq.read(str(path))
