# Usage statistics: accountant and analytics core.
target_sources(tavri_business PRIVATE
  analytics/accountant.cpp
  analytics/core.cpp
  analytics/refresher.cpp
  analytics/reporter.cpp
  analytics/stats.cpp
)
