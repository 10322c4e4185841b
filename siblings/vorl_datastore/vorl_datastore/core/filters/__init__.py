"""Filters and query options: `filter` builds conditions, `QueryOptions` pages and orders."""

from vorl_datastore.core.filters import filter
from vorl_datastore.core.filters.schema import Comparison, FilterCondition, Group, QueryOptions

__all__ = ["Comparison", "FilterCondition", "Group", "QueryOptions", "filter"]
