# Analytics reporting: traces and crash reports.
