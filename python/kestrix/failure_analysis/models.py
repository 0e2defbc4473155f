"""Model objects of the failure analysis API.

Each class is built from named values (`FATag(tag_id="t-1", ...)`) or from
one decoded answer object (`FATag.from_dict({...})`). Every named value is
kept as an attribute of the same name; the fields a class declares are always
present, with their default when the answer left them out. Members that hold
nested objects become the matching model class (a list member a list of them).
"""

__all__ = [
    "FABucket",
    "FABucketDistribution",
    "FAEvidenceItem",
    "FAInsightsSummary",
    "FAJobStatus",
    "FAPlaygroundResult",
    "FARecurringFailure",
    "FARunInput",
    "FARunListItem",
    "FARunListPage",
    "FARunResult",
    "FAScoringBreakdown",
    "FASecurityCategoryIssue",
    "FASecurityInsightsSummary",
    "FASubcategory",
    "FASummary",
    "FATag",
    "FATrendDataPoint",
    "FATrends",
]


def _none():
    return None


class _Model:
    # (name, factory of the default) for every field the class always has.
    _fields = ()
    # member name -> name of the model class its object (or list of objects) becomes.
    _nested = {}

    def __init__(self, **values):
        for name, default in self._fields:
            setattr(self, name, values.pop(name) if name in values else default())
        for name, value in values.items():
            setattr(self, name, value)

    @classmethod
    def from_dict(cls, data):
        if not isinstance(data, dict):
            raise TypeError(f"{cls.__name__}.from_dict expects a JSON object, not {type(data).__name__}")
        values = dict(data)
        for name, class_name in cls._nested.items():
            value = values.get(name)
            model = globals()[class_name]
            if isinstance(value, dict):
                values[name] = model.from_dict(value)
            elif isinstance(value, list):
                values[name] = [model.from_dict(v) if isinstance(v, dict) else v for v in value]
        return cls(**values)

    def __eq__(self, other):
        return type(self) is type(other) and vars(self) == vars(other)

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"{type(self).__name__}({inner})"


def _declare(*names, **defaults):
    """Fields defaulting to None, then fields with their own default factory."""
    return tuple((n, _none) for n in names) + tuple(defaults.items())


class FASummary(_Model):
    _fields = _declare(total_items=int, failed_items=int, passed_items=int, failure_rate=float,
                      bucket_counts=dict)


class FAEvidenceItem(_Model):
    _fields = _declare("kind", "text", "source")


class FAScoringBreakdown(_Model):
    _fields = _declare("score", "weights", "components")


class FATag(_Model):
    _fields = _declare("tag_id", "run_id", "bucket_id", "subcategory_id", "decision", "severity", "confidence",
                      "explanation", "is_reviewed", "issue_url", evidence=list)
    _nested = {"evidence": "FAEvidenceItem", "scoring": "FAScoringBreakdown"}


class FARunResult(_Model):
    _fields = _declare("run_id", "status", "project_name", "created_at", "completed_at", failure_tags=list,
                      summary=lambda: FASummary(), eval_results=dict, security_results=dict)
    _nested = {"summary": "FASummary", "failure_tags": "FATag"}


class FAJobStatus(_Model):
    _fields = _declare("run_id", "status", "progress", "total_items", "processed_items", "error")


class FARunInput(_Model):
    _fields = _declare("item_index", "input", "output", "context", "tool_calls", "failure_count")


class FARunListItem(_Model):
    _fields = _declare("run_id", "status", "project_name", "created_at", "total_items", "failure_rate")


class FARunListPage(_Model):
    _fields = _declare("total", "page", "page_size", items=list)
    _nested = {"items": "FARunListItem"}


class FASubcategory(_Model):
    _fields = _declare("subcategory_id", "bucket_id", "name", "description", "detection_approach", "applies_to")


class FABucket(_Model):
    _fields = _declare("bucket_id", "name", "description", subcategories=list)
    _nested = {"subcategories": "FASubcategory"}


class FABucketDistribution(_Model):
    _fields = _declare("bucket_id", "name", "count", "percentage")


class FARecurringFailure(_Model):
    _fields = _declare("subcategory_id", "bucket_id", "name", "occurrences", "runs_affected")


class FAInsightsSummary(_Model):
    _fields = _declare("project_name", "days", "total_runs", "total_failures", recurring_failures=list,
                      bucket_distribution=list)
    _nested = {"recurring_failures": "FARecurringFailure", "bucket_distribution": "FABucketDistribution"}


class FATrendDataPoint(_Model):
    _fields = _declare("date", "runs", "failures", "failure_rate")


class FATrends(_Model):
    _fields = _declare("project_name", "days", data_points=list)
    _nested = {"data_points": "FATrendDataPoint"}


class FASecurityCategoryIssue(_Model):
    _fields = _declare("category", "count", "severity", "examples")


class FASecurityInsightsSummary(_Model):
    _fields = _declare("project_name", "days", "total_runs", "total_issues", categories=list)
    _nested = {"categories": "FASecurityCategoryIssue"}


class FAPlaygroundResult(_Model):
    _fields = _declare("run_id", "summary", "failure_tags", "checks_passed", "security_flags", "duration_ms",
                      "playground_runs_today", "playground_limit_per_day")
