import sys

from kel.cli import main

sys.exit(main())
