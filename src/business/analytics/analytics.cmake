# Usage statistics: accountant and analytics core.
