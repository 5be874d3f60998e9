import sys

from norq.cli import main

sys.exit(main())
