import sys

from emberkit_report.cli import main

sys.exit(main())
