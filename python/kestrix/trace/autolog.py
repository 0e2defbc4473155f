"""Global trace configuration.

`_global_config["debug"]` starts from the environment variable KESTRIX_DEBUG
("1", "true" or "yes" in any letter case) and may be changed at run time; the
kit's debug printers read it before every line.
"""

import os

_global_config = {
    "debug": os.environ.get("KESTRIX_DEBUG", "").lower() in ("1", "true", "yes"),
}
