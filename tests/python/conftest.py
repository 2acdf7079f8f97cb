import os
import tempfile

import pytest

# Keep every test away from the user's real data directory: platformdirs reads
# XDG_DATA_HOME, and the package resolves its data directory from it.
_DATA_HOME = tempfile.mkdtemp(prefix="quelvo-test-data-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME


@pytest.fixture
def qc():
    import quelvo_core

    return quelvo_core
