"""Sample record factories; importing the module opens the database, so each test runs fresh."""
import json


def test_factories(run_fresh):
    out = run_fresh(
        """
        import json, os
        from quelvo_core.db import models
        assert not os.path.exists(models.SQLITE_DB_PATH)
        import quelvo_core.db.factories as f
        assert os.path.exists(models.SQLITE_DB_PATH)
        assert f.session is models.get_session()
        assert f.SAMPLE_PASSWORD == "krob"
        u1, u2 = f.UserFactory(), f.UserFactory()
        pending_ids = [u1.id, u2.id]
        project = f.ProjectRecordFactory()
        contributor = f.ContributorFactory()
        read_only = f.ContributorFactory(read_only=True, user=u1, project=project)
        built = f.UserFactory.build()
        f.SAMPLE_PASSWORD = "changed"
        u3 = f.UserFactory()
        f.session.commit()
        print(json.dumps({
            "pending_ids": pending_ids,
            "names_differ": u1.username != u2.username and u1.full_name != u2.full_name,
            "hashes": [models.check_password("krob", u.password) for u in (u1, u2)],
            "plain_stored": any("krob" in u.password for u in (u1, u2)),
            "changed": models.check_password("changed", u3.password),
            "project": [project.name.startswith("project #"), project.owner_id, project.kpis],
            "contributor": [contributor.read_only, contributor.user.id is not None, contributor.project.id is not None,
                            contributor.project.owner_id],
            "read_only": [read_only.read_only, read_only.user_id == u1.id],
            "built_in_session": built in f.session,
            "demo": f.session.query(models.User).filter_by(username="demo").count(),
            "default": f.session.query(models.ProjectRecord).filter_by(name="Default Project").count(),
            "counts": [f.session.query(c).count() for c in (models.User, models.ProjectRecord, models.Contributor)],
        }))
        """
    )
    got = json.loads(out.strip().splitlines()[-1])
    assert got["pending_ids"] == [None, None]
    assert got["names_differ"] is True
    assert got["hashes"] == [True, True] and got["plain_stored"] is False
    assert got["changed"] is True
    assert got["project"] == [True, None, {}]
    assert got["contributor"] == [False, True, True, None]
    assert got["read_only"] == [True, True]
    assert got["built_in_session"] is False
    assert got["demo"] == 1 and got["default"] == 1
    # demo + u1, u2, u3 + the contributor's new user; default + two sample projects; two contributors
    assert got["counts"] == [5, 3, 2]
