"""python -m corvane_config_tools: the command-line tool, corvane-config."""

import sys

from .cli import main

sys.exit(main())
